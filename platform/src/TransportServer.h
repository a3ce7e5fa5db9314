// The serving side of the host transport: the listening sockets of this process's services,
// their connections, and the pool of threads that serves them.
//
// All listening sockets and connections are in one epoll set, each armed EPOLLONESHOT. Every
// idle pool thread waits in epoll_wait itself; the thread that gets a connection owns it until
// it re-arms it: it reads the request, dispatches it, sends the reply, waits briefly in recv on
// that connection alone for the next request, and re-arms. No request is handed from one thread to
// another. When the last idle thread takes work, a new pool thread is started, up to the
// maximum.
//
// A forked child starts with an empty server: it serves none of its parent's services.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <binder/IBinder.h>
#include <utils/Errors.h>

#include "Transport.h"

namespace android {
namespace transport {

class Server {
public:
    // The process's one server; created on first use and never destroyed.
    static Server& instance();

    // Registers the service's binder under the name: binds its socket and serves connections to
    // it from now on. PERMISSION_DENIED for a refused name, else the bind's status.
    status_t addService(const String16& name, const sp<IBinder>& binder);

    // Starts the first pool thread; later calls do nothing.
    void startThreadPool();
    // Serves transactions on the calling thread; returns only if the epoll set fails.
    void serve();

    void setMaxThreads(size_t maxThreads);
    size_t maxThreads() const;
    // Names the calling thread "Binder:<pid>_<n>" with the next sequence number.
    void nameThread();

private:
    struct Endpoint {
        bool listener;
        int fd;
        sp<IBinder> binder;
        uid_t uid;
        pid_t pid;
    };

    Server();
    void lockForFork();
    void unlockInParent();
    void resetInChild();
    void track(Endpoint* endpoint);
    void spawnThreadIfAllIdleBusy();
    void acceptConnections(Endpoint* listener);
    void admitConnection(int fd, const sp<IBinder>& binder);
    bool reserveConnectionSlot(uid_t uid, pid_t pid);
    void serveConnection(Endpoint* connection);
    void rearm(Endpoint* endpoint);
    void closeConnection(Endpoint* connection, const char* fault);

    int mEpoll;
    std::atomic<int> mIdleThreads{0};
    WaitBudget mSlowWaits;
    std::atomic<unsigned> mThreadSequence{0};

    mutable std::mutex mLock;  // guards everything below
    std::unordered_set<Endpoint*> mEndpoints;
    bool mPoolStarted = false;
    size_t mMaxThreads;
    size_t mSpawnedThreads = 0;
    size_t mConnections = 0;
    std::unordered_map<uid_t, size_t> mConnectionsPerUid;
    bool mTotalCapLogged = false;
    std::unordered_set<uid_t> mUidCapLogged;
};

}  // namespace transport
}  // namespace android
