/* The IOC's Channel Access server: started by iocInit, reported by casr. */
#ifndef INC_rsrv_H
#define INC_rsrv_H

#ifdef __cplusplus
extern "C" {
#endif
/* Prints the server's clients (level 0), their traffic (1), their channels and the server's
   sockets and beacons (2). */
void casr(unsigned level);
#ifdef __cplusplus
}

namespace ca {
class Server;
/* The running server, or NULL (before iocInit, or when it could not start). */
Server *rsrvServer();
} // namespace ca
#endif

#endif
