#ifndef INC_asLib_H
#define INC_asLib_H

/* Access security: the rules of an access security configuration file (UAG, HAG, ASG, RULE),
   and the rights they give a client on a channel.

   asSetFilename("file.acf") before iocInit names the file; iocInit loads it first thing (its
   first state). Without a file everybody may read and write. A file that cannot be read or
   parsed gives one line naming the file and line, and asInitFailed() says so from then on: the
   network server must then refuse to start rather than serve without its rules.

   Hosts: by default a HAG matches the address the client's connection comes from (its entries
   are resolved to addresses when the file is loaded), because a host name a client claims is no
   proof. "var asCheckClientIP 0" in the start-up script makes HAGs match the claimed host name
   instead (lower-cased on both sides). */

#include "dbChannel.h"

/* The platform's names for the rights. */
typedef enum { asNOACCESS = 0, asREAD = 1, asWRITE = 2 } asAccessRights;

#ifdef __cplusplus
extern "C" {
#endif

/* 1 (the default here): hosts are matched by the connection's address; 0: by claimed name. */
extern int asCheckClientIP;

/* Names the file loaded at iocInit (NULL or "": none). Returns 0. */
int asSetFilename(const char *acf);
/* Macros "A=B,C=D" expanded as $(A) or ${A} in the file. Returns 0. */
int asSetSubstitutions(const char *substitutions);
/* Loads the named file now (iocInit calls it). Returns 0; -1 with one line printed when the file
   is unreadable or wrong, in which case the rules loaded before (none at start) stay. */
int asInit(void);
/* Told after every asInit that put rules in force (or took them away), so servers send open
   channels their new rights at once. Called on asInit's thread, one listener after another; a
   listener must not register or cancel one. Returns a handle for asCancelRulesChanged. */
typedef void (*asRulesChangedFunc)(void *arg);
void *asRegisterRulesChanged(asRulesChangedFunc func, void *arg);
/* Once this returns the listener is not running and is never called again. */
void asCancelRulesChanged(void *handle);
/* 1 when a file was named and its first load failed: serve nothing. */
int asInitFailed(void);
/* 1 when rules are loaded (a file was named and read). */
int asActive(void);

/* The rights of a client on a channel: its record's group (ASG), the field's level (ASL), the
   user (its CLIENT_NAME), and its host: the claimed host name and the dotted address its
   connection comes from ("127.0.0.1"); which of the two counts follows asCheckClientIP. Without
   rules asWRITE; after a failed load asNOACCESS. Fields that take no puts are not made
   read-only here: the server combines this with dbChannelWritable. Takes a lock of its own;
   call it from the server's threads. */
asAccessRights asChannelRights(const dbChannel *chan, const char *user, const char *hostName,
                               const char *peerAddress);
/* The same for a group and level by name (an unknown or empty group is DEFAULT). */
asAccessRights asRights(const char *asg, int asl, const char *user, const char *hostName,
                        const char *peerAddress);

#ifdef __cplusplus
}
#endif

#endif
