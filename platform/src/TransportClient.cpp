#include "TransportClient.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "ForkGeneration.h"
#include "Transport.h"

namespace android {

namespace {

// Idle connections kept per proxy; more are closed when their call ends.
constexpr size_t kMaxIdleConnections = 16;

// The ids a call claims. The effective uid says who calls and is read for every call. The pid
// changes only across a fork and the gid only at a setgid, so both are kept per thread (a fork
// starts afresh) and read again when the kernel refuses them (EPERM): each read is a system
// call, which costs about as much as a send on a virtual machine. A kept gid that the process
// still holds is accepted by the kernel, and the service does not look at the gid.
transport::Credentials callerCredentials(bool refresh) {
    struct Kept {
        bool valid = false;
        unsigned generation = 0;
        pid_t pid = 0;
        gid_t gid = 0;
    };
    thread_local Kept kept;
    const unsigned generation = forkGeneration();
    if (refresh || !kept.valid || kept.generation != generation) kept = {true, generation, getpid(), getegid()};
    return {kept.pid, geteuid(), kept.gid};
}

// The one place where the transport's negated errno becomes the binder's status: a peer that is
// gone is a dead object, anything else a failed transaction.
status_t statusOf(int error) {
    return error == -EPIPE || error == -ECONNRESET || error == -ENOENT || error == -ECONNREFUSED ? DEAD_OBJECT
                                                                                                : FAILED_TRANSACTION;
}

}  // namespace

ClientConnection::ClientConnection(const String16& serviceName)
        : mName(serviceName), mForkGeneration(forkGeneration()) {}

ClientConnection::~ClientConnection() = default;

status_t ClientConnection::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (mDead.load()) return DEAD_OBJECT;
    if (data.dataSize() > transport::kMaxParcelSize) return FAILED_TRANSACTION;
    transport::Credentials credentials = callerCredentials(false);
    int error = 0;
    UniqueFd fd = takeConnection(credentials.uid, &error);
    if (!fd.valid()) return statusOf(error) == DEAD_OBJECT ? markDead() : FAILED_TRANSACTION;

    // A service that does not read this connection (its uid's one-way budget is used up, or all
    // its threads are busy) fails the send past the message time limit; every wait is allowed.
    thread_local transport::WaitBudget anyWait;
    anyWait.limit.store(INT_MAX);
    int sent = transport::sendMessage(fd.get(), transport::KIND_TRANSACTION, code, flags, data.data(), data.dataSize(),
                                      &anyWait, &credentials);
    if (sent == -EPERM) {
        // A kept pid or gid the process no longer holds; nothing was sent. The uid read anew
        // must still be the one the connection was taken for.
        const transport::Credentials fresh = callerCredentials(true);
        if (fresh.uid == credentials.uid) {
            credentials = fresh;
            sent = transport::sendMessage(fd.get(), transport::KIND_TRANSACTION, code, flags, data.data(),
                                          data.dataSize(), &anyWait, &credentials);
        }
    }
    if (sent < 0) return statusOf(sent) == DEAD_OBJECT ? markDead() : FAILED_TRANSACTION;
    if ((flags & IBinder::FLAG_ONEWAY) != 0) {
        returnConnection(std::move(fd), credentials.uid);
        return NO_ERROR;
    }

    thread_local transport::Message message;
    const char* fault = nullptr;
    const transport::ReceiveResult received =
            transport::receiveMessage(fd.get(), transport::KIND_REPLY, true, &message, &fault);
    if (received != transport::ReceiveResult::MESSAGE) {
        return received == transport::ReceiveResult::MALFORMED ? FAILED_TRANSACTION : markDead();
    }
    returnConnection(std::move(fd), credentials.uid);
    const status_t status = static_cast<status_t>(message.word);
    if (reply != nullptr) {
        if (status < 0) {
            reply->freeData();
        } else {
            const status_t copied = reply->setData(message.data, message.size);
            if (copied != NO_ERROR) return copied;
        }
    }
    return status;
}

const String16* ClientConnection::descriptor() const {
    return mHasDescriptor.load() ? &mDescriptor : nullptr;
}

const String16& ClientConnection::rememberDescriptor(const String16& descriptor) {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mHasDescriptor.load()) {
        mDescriptor = descriptor;
        mHasDescriptor.store(true);
    }
    return mDescriptor;
}

UniqueFd ClientConnection::takeConnection(uid_t uid, int* error) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        const unsigned generation = forkGeneration();
        if (mForkGeneration != generation) {
            // Inherited from the parent, which uses the same sockets: the replies of the two would
            // cross. This process's copies are closed and it starts afresh.
            mIdle.clear();
            mForkGeneration = generation;
        }
        while (!mIdle.empty()) {
            IdleConnection idle = std::move(mIdle.back());
            mIdle.pop_back();
            if (idle.uid == uid) return std::move(idle.fd);
            // Made before the process changed its uid (closed here): the service would refuse it now.
        }
    }
    UniqueFd fd(transport::connectToService(mName));
    if (!fd.valid()) *error = fd.release();
    return fd;
}

void ClientConnection::returnConnection(UniqueFd fd, uid_t uid) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mForkGeneration == forkGeneration() && mIdle.size() < kMaxIdleConnections) {
        mIdle.push_back({std::move(fd), uid});
    }
}

status_t ClientConnection::markDead() {
    mDead.store(true);
    std::lock_guard<std::mutex> guard(mLock);
    mIdle.clear();
    return DEAD_OBJECT;
}

}  // namespace android
