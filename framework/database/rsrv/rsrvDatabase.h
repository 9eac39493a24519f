/* The IOC's records as the Channel Access server's source, through the record layer's channel
 * interface (dbChannel.h). */
#ifndef INC_rsrvDatabase_H
#define INC_rsrvDatabase_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "epicsThread.h"
#include "caSource.h"

namespace ca {

class Hub;

class DatabaseSource : public Source {
public:
    DatabaseSource();
    ~DatabaseSource() override;

    bool exists(const std::string &name) override;
    std::unique_ptr<SourceChannel> open(const std::string &name) override;
    uint32_t largestCount() override;
    void onRightsChanged(std::function<void()> cb) override;

    /* The one subscription to the database that every client's subscription on name shares. */
    std::shared_ptr<Hub> hub(const std::string &name);
    /* Display data changed on hub: read it again on the refresher's thread (a callback may not). */
    void refreshLater(const std::weak_ptr<Hub> &hub);

private:
    void refresherLoop();

    std::mutex hubsMutex_;
    std::map<std::string, std::weak_ptr<Hub>> hubs_;
    size_t hubsAfterSweep_ = 0;

    std::mutex refreshMutex_;
    std::condition_variable refreshWake_;
    std::deque<std::weak_ptr<Hub>> refreshQueue_;
    bool stopping_ = false;
    epicsThreadId refresher_ = nullptr;

    std::mutex rightsMutex_;
    std::vector<std::function<void()>> rightsCallbacks_;
    bool listening_ = false;        /* under rightsMutex_ */
    void *rulesListener_ = nullptr; /* under rightsMutex_ */
};

} // namespace ca

#endif
