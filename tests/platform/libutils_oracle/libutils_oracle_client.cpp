/*
 * Keeps one child process running and talks to it over a socket pair that is both its standard
 * input and its standard output. The public conversions pack their input as raw bytes, pass it to
 * ask with an operation letter and turn the raw answers back into strings. ask sends a batch and
 * then reads one answer for each request in it, so the stream is at a message boundary when the
 * next call starts. A failed send or receive aborts the test program, so a caller does not get a
 * partial answer.
 */
#include "libutils_oracle_client.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace kq::test {

namespace {

// The text comes from errno, so a caller whose failure does not set it has to store a code there
// first.
[[noreturn]] void oracleFailed(const char* what) {
    std::fprintf(stderr, "libutils oracle (%s): %s: %s\n", KQ_LIBUTILS_ORACLE, what, std::strerror(errno));
    std::abort();
}

void sendFully(int socket, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing after the oracle has exited would raise SIGPIPE and end
        // the test before the message is printed.
        const ssize_t n = send(socket, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) oracleFailed("the request could not be sent");
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void receiveFully(int socket, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(socket, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed connection makes recv return 0 and leaves errno as it was, so a code is stored
        // for the message.
        if (n == 0) errno = EPIPE;
        if (n <= 0) oracleFailed("no answer");
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

LibutilsOracle::LibutilsOracle() {
    int ends[2];
    // Close-on-exec keeps the child from inheriting ends[0]; holding its own peer open, it would
    // not see end of input when the destructor closes the socket. The dup2 copies do not carry the
    // flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) oracleFailed("socketpair");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>(KQ_LIBUTILS_ORACLE), nullptr};
    const int spawned = posix_spawn(&mPid, KQ_LIBUTILS_ORACLE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy left open, recv would block instead of returning 0 after the oracle's death.
    close(ends[1]);
    if (spawned != 0) {
        // posix_spawn returns its error number rather than setting errno.
        errno = spawned;
        oracleFailed("cannot start");
    }
    mSocket = ends[0];
}

LibutilsOracle::~LibutilsOracle() {
    // At the end of its input the oracle exits.
    if (mSocket >= 0) close(mSocket);
    if (mPid > 0) waitpid(mPid, nullptr, 0);
}

// Requests go out in batches that fit the socket's buffer whole, so that sending a batch never
// waits for the oracle, which may itself be waiting for its answers to be read.
constexpr size_t kBatchBytes = 32 * 1024;

// The length sent counts units, not bytes: 6 bytes with a unitSize of 2 go out as length 3.
std::vector<std::string> LibutilsOracle::ask(char operation, const std::vector<std::string>& data, size_t unitSize) {
    std::vector<std::string> answers;
    answers.reserve(data.size());
    const size_t answerUnit = operation == 'w' ? 1 : sizeof(char16_t);
    size_t next = 0;
    while (next < data.size()) {
        std::string batch;
        const size_t first = next;
        // The first request goes in whatever its size, so the loop advances even when one exceeds
        // kBatchBytes. With 20000 bytes in the batch, a further 12768 reach the limit and start
        // the next one.
        do {
            const uint32_t length = static_cast<uint32_t>(data[next].size() / unitSize);
            batch.push_back(operation);
            batch.append(reinterpret_cast<const char*>(&length), sizeof length);
            batch.append(data[next]);
            ++next;
        } while (next < data.size() && batch.size() + data[next].size() < kBatchBytes);
        sendFully(mSocket, batch.data(), batch.size());
        for (size_t i = first; i < next; ++i) {
            uint32_t answerLength = 0;
            receiveFully(mSocket, &answerLength, sizeof answerLength);
            std::string answer(static_cast<size_t>(answerLength) * answerUnit, '\0');
            receiveFully(mSocket, answer.data(), answer.size());
            answers.push_back(std::move(answer));
        }
    }
    return answers;
}

namespace {

// Copies with memcpy because a string's bytes need not be aligned for char16_t.
std::u16string unitsOf(const std::string& bytes) {
    std::u16string units(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
    return units;
}

std::string bytesOf(const std::u16string& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
}

}  // namespace

std::u16string LibutilsOracle::utf16(const std::string& utf8) { return unitsOf(ask('u', {utf8}, 1)[0]); }

std::u16string LibutilsOracle::utf16Terminated(const std::string& utf8) {
    // Going through c_str() cuts the input at its first NUL: the four bytes a, b, NUL, c are sent
    // as two.
    return unitsOf(ask('z', {std::string(utf8.c_str())}, 1)[0]);
}

std::u16string LibutilsOracle::utf16OfString8(const std::string& utf8) { return unitsOf(ask('s', {utf8}, 1)[0]); }

std::string LibutilsOracle::utf8(const std::u16string& utf16) { return ask('w', {bytesOf(utf16)}, sizeof(char16_t))[0]; }

std::vector<std::u16string> LibutilsOracle::utf16(const std::vector<std::string>& utf8) {
    std::vector<std::u16string> answers;
    for (const std::string& answer : ask('u', utf8, 1)) answers.push_back(unitsOf(answer));
    return answers;
}

std::vector<std::string> LibutilsOracle::utf8(const std::vector<std::u16string>& utf16) {
    std::vector<std::string> data;
    for (const std::u16string& units : utf16) data.push_back(bytesOf(units));
    return ask('w', data, sizeof(char16_t));
}

}  // namespace kq::test
