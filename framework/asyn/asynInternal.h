#ifndef INC_asynInternal_H
#define INC_asynInternal_H

/* Shared by the asyn sources of the layer; not part of its public interface. */

#include <stddef.h>
#include <stdio.h>
#include <memory>
#include <utility>
#include <vector>

#include "asynDriver.h"
#include "asynPortDriver.h"

class asynPortDriver;

/* A zeroed asynUser whose errorMessage is its own buffer; freed with
   asynPortDriver::freeAsynUser. */
asynUser *asynUserNew(asynPortDriver *port, int addr);


/* Listeners called while their table's (recursive) lock is held. A listener may add or remove
   listeners, itself included, from inside a call: removed entries are only marked and are erased
   once no call is running, so nothing being executed is destroyed and a call allocates nothing.
   Besides its reason an entry may have a filter (an address, an array type); -1 matches any. */
template <class Fn>
class asynListenerTable {
public:
    int add(int reason, Fn fn) { return add(reason, -1, std::move(fn)); }
    int add(int reason, int filter, Fn fn)
    {
        entries_.push_back(Entry{nextId_, reason, filter, std::move(fn), true});
        return nextId_++;
    }
    void remove(int id)
    {
        for (Entry &e : entries_) {
            if (e.id == id && e.active) {
                e.active = false;
                dirty_ = true;
            }
        }
        if (depth_ == 0) compact();
    }
    /* reason < 0 calls every listener. */
    template <class Arg>
    void call(int reason, Arg &&arg)
    {
        call(reason, -1, std::forward<Arg>(arg));
    }
    /* Calls the listeners of reason whose filter is -1 or equals filter (filter -1: all). */
    template <class Arg>
    void call(int reason, int filter, Arg &&arg)
    {
        struct Depth {
            asynListenerTable &t;
            explicit Depth(asynListenerTable &table) : t(table) { ++t.depth_; }
            ~Depth() { if (--t.depth_ == 0) t.compact(); }
        } depth(*this);
        // Entries added during the round are not called in it; entries are only erased at depth 0.
        const size_t n = entries_.size();
        for (size_t i = 0; i < n; ++i) {
            Fn *fn = nullptr;
            {
                Entry &e = entries_[i];
                if (!e.active || (reason >= 0 && e.reason != reason) ||
                    (filter >= 0 && e.filter >= 0 && e.filter != filter))
                    continue;
                fn = e.fn.get();
            }
            (*fn)(arg);
        }
    }
    /* true when a listener of reason would be called with filter. */
    bool has(int reason, int filter) const
    {
        for (const Entry &e : entries_)
            if (e.active && e.reason == reason && (e.filter < 0 || e.filter == filter)) return true;
        return false;
    }
    size_t size() const
    {
        size_t n = 0;
        for (const Entry &e : entries_) n += e.active ? 1 : 0;
        return n;
    }

private:
    // The callable lives on the heap so that a push_back during a call cannot move it.
    struct Entry {
        Entry(int i, int r, int f, Fn fn_, bool a)
            : id(i), reason(r), filter(f), fn(new Fn(std::move(fn_))), active(a)
        {
        }
        int id;
        int reason;
        int filter;
        std::unique_ptr<Fn> fn;
        bool active;
    };
    void compact()
    {
        if (!dirty_) return;
        size_t out = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].active) {
                if (out != i) entries_[out] = std::move(entries_[i]);
                ++out;
            }
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
        dirty_ = false;
    }
    std::vector<Entry> entries_;
    int nextId_ = 1;
    int depth_ = 0;
    bool dirty_ = false;
};

#endif
