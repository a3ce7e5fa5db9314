#include "service_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <thread>

#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace kq::test {

std::vector<int32_t> words(const android::Parcel& parcel) {
    std::vector<int32_t> result(parcel.dataSize() / 4);
    if (!result.empty()) memcpy(result.data(), parcel.data(), result.size() * 4);
    return result;
}

std::string hex(int32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%x", static_cast<uint32_t>(value));
    return text;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

int entriesIn(const std::string& path) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return -1;
    int count = 0;
    while (const struct dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

}  // namespace

int openDescriptors(pid_t pid) { return entriesIn("/proc/" + std::to_string(pid) + "/fd"); }
int threadCount(pid_t pid) { return entriesIn("/proc/" + std::to_string(pid) + "/task"); }

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

int descriptorsOn(pid_t pid, const std::string& hostPath) {
    const std::string directoryPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(directoryPath.c_str());
    if (directory == nullptr) return -1;
    int count = 0;
    while (const struct dirent* entry = readdir(directory)) {
        char target[4096] = {};
        if (readlink((directoryPath + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0) {
            count += hostPath == target;
        }
    }
    closedir(directory);
    return count;
}

std::string describeDescriptors(pid_t pid) {
    const std::string directoryPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(directoryPath.c_str());
    if (directory == nullptr) return "(no such process)";
    std::string text;
    while (const struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const ssize_t length = readlink((directoryPath + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        text += std::string(entry->d_name) + " -> " + (length > 0 ? target : "?") + "\n";
    }
    closedir(directory);
    return text;
}

int descriptorsSettledAtMost(pid_t pid, int most, std::chrono::milliseconds timeout) {
    int count = openDescriptors(pid);
    waitUntil([&] { return (count = openDescriptors(pid)) <= most; }, timeout);
    return count;
}

bool ServiceFixture::start(std::string* why, const std::vector<std::string>& env, int uid) {
    mProcess = mDevice.startService(mBinary, env, uid);
    if (mProcess == nullptr) {
        *why = std::string(mBinary) + " could not be started";
        return false;
    }
    if (!mDevice.waitForService(mName, kEventTimeout)) {
        *why = std::string(mName) + " did not register; its output:\n" + mProcess->output();
        return false;
    }
    mBinder = android::defaultServiceManager()->checkService(android::String16(mName));
    if (mBinder == nullptr) {
        *why = std::string("no binder for ") + mName;
        return false;
    }
    return true;
}

android::status_t ServiceFixture::call(uint32_t code, const Arguments& arguments, android::Parcel* reply,
                                       const char* token, uint32_t flags) const {
    android::Parcel data;
    if (token != nullptr) data.writeInterfaceToken(android::String16(token[0] != '\0' ? token : mName));
    if (arguments) arguments(data);
    return mBinder->transact(code, data, reply, flags);
}

std::vector<int32_t> ServiceFixture::callWords(uint32_t code, const Arguments& arguments) const {
    android::Parcel reply;
    const android::status_t status = call(code, arguments, &reply);
    if (status != android::OK) return {status};
    return words(reply);
}

std::vector<int32_t> ServiceFixture::callInts(uint32_t code, std::initializer_list<int32_t> values) const {
    return callWords(code, [&](android::Parcel& data) {
        for (int32_t value : values) data.writeInt32(value);
    });
}

size_t ServiceFixture::mark(size_t from, size_t* markerEnd) {
    // A call with a wrong interface token: the service's stub refuses it before any method runs,
    // and the runtime logs the token it read, on the thread that handles the call, before the
    // reply is sent. So the line is unique, changes nothing on the device, and once the reply
    // has come back it is in the output after everything the service logged earlier.
    const std::string marker = "kq-log-marker-" + std::to_string(++mMarkers);
    android::Parcel reply;
    call(1, nullptr, &reply, marker.c_str());
    const std::string line = "but read '" + marker + "'\n";
    if (!mProcess->waitForOutput(line, kEventTimeout, from)) {
        ADD_FAILURE() << "the marker line \"" << marker << "\" of " << mBinary << " did not arrive:\n"
                      << mProcess->output().substr(from);
        *markerEnd = mProcess->output().size();
        return *markerEnd;
    }
    const std::string output = mProcess->output();
    const size_t at = output.find(line, from);
    *markerEnd = at + line.size();
    const size_t lineStart = output.rfind('\n', at);
    return lineStart == std::string::npos || lineStart < from ? from : lineStart + 1;
}

size_t ServiceFixture::outputSize() {
    size_t end = 0;
    mark(mProcess->output().size(), &end);
    return end;
}

std::vector<LogLine> ServiceFixture::logSince(size_t from) {
    size_t end = 0;
    const size_t start = mark(from, &end);
    return logLines(mProcess->output().substr(from, start - from), mTag);
}

std::vector<std::string> ServiceFixture::messagesSince(size_t from) {
    std::vector<std::string> messages;
    for (const LogLine& line : logSince(from)) messages.push_back(line.message);
    return messages;
}

std::vector<std::string> ServiceFixture::entriesSince(size_t from) {
    std::vector<std::string> entries;
    for (const LogLine& line : logSince(from)) entries.push_back(std::string(1, line.priority) + " " + line.message);
    return entries;
}

size_t ServiceFixture::countLog(const std::string& message, size_t from) const {
    size_t count = 0;
    for (const LogLine& line : logLines(mProcess->output().substr(from), mTag)) count += line.message == message;
    return count;
}

bool ServiceFixture::waitForLog(const std::string& message, size_t from, size_t count,
                                std::chrono::milliseconds timeout) const {
    // Every arrival of the text wakes the wait; only whole lines of the tag count.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (countLog(message, from) >= count) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const size_t size = mProcess->output().size();
        mProcess->waitForOutput(message, std::min<std::chrono::milliseconds>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(50)), size);
    }
}

std::vector<int32_t> LedService::load(const std::string& path) const {
    return callWords(led::kLoadXmlFile, [&](android::Parcel& data) { data.writeString16(android::String16(path.c_str())); });
}

bool LedService::waitForBusDescriptors() const {
    return waitUntil([&] {
        return descriptorsOn(pid(), mDevice.path(led::kBus1)) == 1 && descriptorsOn(pid(), mDevice.path(led::kBus3)) == 1;
    });
}

std::ostream& operator<<(std::ostream& out, const AttributeWrite& write) {
    return out << write.path << " <- \"" << write.text << "\"";
}

std::vector<AttributeWrite> attributeWrites(const std::vector<nlohmann::json>& events, pid_t pid) {
    std::vector<AttributeWrite> writes;
    for (const nlohmann::json& event : events) {
        const int eventPid = event.value("pid", 0);
        if ((pid != 0 ? eventPid != pid : eventPid == getpid()) || !event.contains("writes")) continue;
        for (const auto& text : event["writes"]) writes.push_back({event["path"], text});
    }
    return writes;
}

}  // namespace kq::test
