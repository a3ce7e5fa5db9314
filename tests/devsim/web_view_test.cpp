// The web view's server in this process, on a device model without mounts: slow and idle
// connections hold up no page request, a request's head has a deadline, one peer's connections
// (of each local user) are limited, a port in use is refused, the services' log is followed across a rotation, a stop
// tells the open pages, and a token is kept for a run on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "device_model.h"
#include "filesystem.h"
#include "journal.h"
#include "web_view.h"
#include "service_fixture.h"

namespace devsim {
namespace {

using Clock = std::chrono::steady_clock;
// Deadlines for what the test waits for: generous, as the suite runs on busy machines.
constexpr auto kPatience = std::chrono::seconds(20);

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the text holds `wanted`, the connection ends, or the deadline passes. *ended tells
// whether the server closed the connection.
std::string readUntil(int fd, const std::string& wanted, Clock::time_point deadline, bool* ended = nullptr) {
    std::string text;
    if (ended != nullptr) *ended = false;
    while (text.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (ended != nullptr) *ended = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

class WebViewTest : public ::testing::Test {
protected:
    WebViewTest() {
        char pattern[] = "/tmp/kq-webview-XXXXXX";
        root = mkdtemp(pattern);
        journal.open(root + "/journal.jsonl", Journal::kDefaultLimit);
    }

    ~WebViewTest() override {
        if (web) web->stop();
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

    void start(const WebLimits& limits = WebLimits()) {
        web = std::make_unique<WebView>(ControlTarget{device, sysfs, dev}, root, logPath(), limits);
        std::string why;
        ASSERT_TRUE(web->start(0, &why)) << why;
        const std::string url = web->url();
        port = std::stoi(url.substr(url.rfind(':') + 1));
        token = url.substr(url.find("token=") + 6);
    }

    std::string logPath() const { return root + "/device.log"; }

    std::string get(const std::string& path) const {
        return "GET " + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }

    // One request on a new connection; the response's text (empty if none came).
    std::string ask(const std::string& path) const {
        const int fd = connectTo(port);
        if (fd < 0 || !sendText(fd, get(path))) return "";
        const std::string answer = readUntil(fd, "</html>", Clock::now() + kPatience);
        close(fd);
        return answer;
    }

    std::string root;
    Journal journal;
    Device device{journal};
    Filesystem sysfs{device, Filesystem::Kind::sysfs, NodeOwner{getuid(), getgid()}};
    Filesystem dev{device, Filesystem::Kind::dev, NodeOwner{getuid(), getgid()}};
    std::unique_ptr<WebView> web;
    int port = 0;
    std::string token;
};

TEST_F(WebViewTest, SlowConnectionsHoldUpNoPageRequest) {
    WebLimits limits;
    limits.requestDeadline = 600000;  // the slow ones stay for the whole test
    limits.idleTimeout = 600000;
    start(limits);
    // Six connections that have begun a request without the token and send nothing more, and
    // six that send nothing at all: more than httplib's pool had threads.
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        if (i < 6) {
            ASSERT_TRUE(sendText(fd, "GET / HTTP/1.1\r\nHo"));
        }
        slow.push_back(fd);
    }
    const std::string page = ask("/");
    EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page.substr(0, 200);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    // The slow ones are still held: none of them was dropped to make room.
    for (const int fd : slow) {
        struct pollfd entry = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0);
        close(fd);
    }
}

TEST_F(WebViewTest, ARequestHeadThatDoesNotComeInTimeEndsItsConnection) {
    start();  // 2 s for a request
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // A header a byte at a time, 100 ms apart: its 600 bytes would take a minute.
    const std::string head = "GET /?token=" + token + " HTTP/1.1\r\nX-Slow: " + std::string(600, 'a');
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    size_t sent = 0;
    bool ended = false;
    while (sent < head.size() && !ended) {
        if (!sendText(fd, head.substr(sent, 1))) break;
        ++sent;
        readUntil(fd, "\n", std::min(deadline, Clock::now() + std::chrono::milliseconds(100)), &ended);
    }
    EXPECT_LT(sent, head.size()) << "the server waited for the whole slow head";
    close(fd);
    // The next page request is served as usual.
    EXPECT_EQ(ask("/").compare(0, 15, "HTTP/1.1 200 OK"), 0);
}

TEST_F(WebViewTest, OnePeerHoldsAtMostItsShareOfConnections) {
    WebLimits limits;
    limits.requestDeadline = 600000;
    limits.idleTimeout = 600000;
    limits.connectionsPerPeer = 3;
    start(limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(port));
        ASSERT_GE(held.back(), 0);
    }
    // Served in turn by the server's threads: each of the three has a slot once it answers.
    for (const int fd : held) {
        ASSERT_TRUE(sendText(fd, get("/")));
        EXPECT_NE(readUntil(fd, "</html>", Clock::now() + kPatience).find("200 OK"), std::string::npos);
    }
    // A fourth is closed without an answer.
    const int fourth = connectTo(port);
    ASSERT_GE(fourth, 0);
    sendText(fourth, get("/"));
    bool ended = false;
    const std::string refused = readUntil(fourth, "</html>", Clock::now() + kPatience, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(refused, "");
    close(fourth);
    // Once one of the three has gone, a new connection is served again.
    close(held[0]);
    std::string answer;
    kq::test::waitUntil([&] {
        answer = ask("/");
        return answer.find("200 OK") != std::string::npos;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    close(held[1]);
    close(held[2]);
}

// A peer is the local user behind a connection: another user that holds all of its share keeps
// none of this user's requests out.
TEST_F(WebViewTest, EachLocalUserHasAShareOfItsOwn) {
    KQ_REQUIRE_ROOT();
    WebLimits limits;
    limits.requestDeadline = 600000;
    limits.idleTimeout = 600000;
    limits.connectionsPerPeer = 2;
    start(limits);
    // Everything the child needs is made before fork(): it only makes system calls.
    const std::string request = get("/");
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(1000) != 0 || setuid(1000) != 0) _exit(10);
        // Two connections that are served and stay open, and a third that is closed unanswered.
        char result = 'y';
        static char buffer[1 << 16];
        for (int i = 0; i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) _exit(11);
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            size_t got = 0;
            for (;;) {
                struct pollfd entry = {fd, POLLIN, 0};
                if (poll(&entry, 1, 20000) <= 0) _exit(12);
                const ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (memmem(buffer, got, "</html>", 7) != nullptr) break;
            }
            const bool answered = memmem(buffer, got, "</html>", 7) != nullptr;
            if (answered != (i < 2)) result = static_cast<char>('0' + i);
        }
        if (write(report[1], &result, 1) != 1) _exit(13);
        char done;
        if (read(release[0], &done, 1) != 1) _exit(14);
        _exit(0);
    }
    char result = 0;
    ASSERT_EQ(read(report[0], &result, 1), 1);
    EXPECT_EQ(result, 'y') << "connection " << result << " of the other user was not handled as its share says";
    // While the other user holds its two, this user is served: twice at once.
    const int first = connectTo(port);
    const int second = connectTo(port);
    ASSERT_TRUE(sendText(first, get("/")));
    ASSERT_TRUE(sendText(second, get("/")));
    EXPECT_NE(readUntil(first, "</html>", Clock::now() + kPatience).find("200 OK"), std::string::npos);
    EXPECT_NE(readUntil(second, "</html>", Clock::now() + kPatience).find("200 OK"), std::string::npos);
    close(first);
    close(second);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const int fd : {report[0], report[1], release[0], release[1]}) close(fd);
}

TEST_F(WebViewTest, APortInUseIsRefusedWithAMessage) {
    start();
    WebView second(ControlTarget{device, sysfs, dev}, root, logPath());
    std::string why;
    EXPECT_FALSE(second.start(port, &why));
    EXPECT_NE(why.find("127.0.0.1:" + std::to_string(port) + ": the port is in use"), std::string::npos) << why;
    // The first one still answers every request alone.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ask("/").compare(0, 15, "HTTP/1.1 200 OK"), 0);
}

TEST_F(WebViewTest, TheLogIsFollowedAcrossARotationAndAStopIsTold) {
    auto write = [this](const std::string& path, const std::string& text, std::ios::openmode mode) {
        std::ofstream(path, std::ios::binary | mode) << text;
    };
    write(logPath(), "first line\n", std::ios::trunc);
    start();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, get("/events")));
    EXPECT_NE(readUntil(fd, "first line", Clock::now() + kPatience).find("event: log"), std::string::npos);

    // Rotated: the new file's lines come, after the previous part's.
    ASSERT_EQ(rename(logPath().c_str(), (logPath() + ".1").c_str()), 0);
    write(logPath(), "after the rotation\n", std::ios::trunc);
    std::string events = readUntil(fd, "after the rotation", Clock::now() + kPatience);
    ASSERT_NE(events.find("after the rotation"), std::string::npos) << events;
    EXPECT_NE(events.find("[\"first line\",\"after the rotation\"]"), std::string::npos) << events;

    // Rotated again to a file of the very same size: still seen, as the inode changed.
    ASSERT_EQ(rename(logPath().c_str(), (logPath() + ".1").c_str()), 0);
    write(logPath(), "AFTER THE ROTATION\n", std::ios::trunc);
    events = readUntil(fd, "AFTER THE ROTATION", Clock::now() + kPatience);
    EXPECT_NE(events.find("[\"after the rotation\",\"AFTER THE ROTATION\"]"), std::string::npos) << events;

    // Cut short in place, then written again.
    write(logPath(), "short\n", std::ios::trunc);
    events = readUntil(fd, "short", Clock::now() + kPatience);
    EXPECT_NE(events.find("\"short\""), std::string::npos) << events;

    // A stop ends the stream with an event that says so.
    web->stop();
    bool ended = false;
    events = readUntil(fd, "\r\n0\r\n", Clock::now() + kPatience, &ended);
    EXPECT_NE(events.find("event: stopped"), std::string::npos) << events;
    close(fd);
}

TEST_F(WebViewTest, ARunOnTheSamePortKeepsTheTokenOfTheLast) {
    const std::string file = root + "/web-token";
    const std::string kept(32, 'a');
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        int port;
        std::string token;
    } cases[] = {
        {"same port", "http://127.0.0.1:8080/?token=" + kept + "\n", 0600, 8080, kept},
        {"other port", "http://127.0.0.1:8080/?token=" + kept + "\n", 0600, 8081, ""},
        {"a free port asked", "http://127.0.0.1:8080/?token=" + kept + "\n", 0600, 0, ""},
        {"readable by others", "http://127.0.0.1:8080/?token=" + kept + "\n", 0644, 8080, ""},
        {"not a token of ours", "http://127.0.0.1:8080/?token=x" + kept.substr(1) + "\n", 0600, 8080, ""},
        {"short token", "http://127.0.0.1:8080/?token=abc\n", 0600, 8080, ""},
        {"other host", "http://10.0.0.1:8080/?token=" + kept + "\n", 0600, 8080, ""},
    };
    for (const auto& c : cases) {
        unlink(file.c_str());
        std::ofstream(file) << c.text;
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(WebView::tokenToKeep(file, c.port), c.token) << c.name;
    }
    // A link in its place is not followed.
    unlink(file.c_str());
    const std::string target = root + "/elsewhere";
    std::ofstream(target) << cases[0].text;
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    EXPECT_EQ(WebView::tokenToKeep(file, 8080), "");

    // The kept token is the one the view then asks for.
    start();
    WebView next(ControlTarget{device, sysfs, dev}, root, logPath());
    web->stop();
    std::string why;
    ASSERT_TRUE(next.start(port, &why, kept)) << why;
    EXPECT_EQ(next.url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + kept);
    EXPECT_TRUE(next.allowed("127.0.0.1:" + std::to_string(port), kept));
    next.stop();
}

}  // namespace
}  // namespace devsim
