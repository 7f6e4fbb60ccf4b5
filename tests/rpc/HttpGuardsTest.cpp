#include "rpc/HttpGuards.h"

#include "rpc/LoginThrottle.h"
#include "rpc/RpcPassword.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velbrook {
namespace {

// A page on a name the attacker rebound to 127.0.0.1 arrives with that name as its Host.
TEST(HttpGuards, HostMustBeLoopbackAnAddressOrWhitelisted) {
    for (const char* host :
         {"localhost:9091", "LocalHost", "127.0.0.1:9091", "127.8.9.10", "[::1]:9091", "[::1]",
          "192.168.1.20:9091", "[fe80::1]", "nas.lan", "NAS.Lan:9091", "media.home"}) {
        EXPECT_TRUE(IsAllowedHost(host, "nas.lan, media.home")) << host;
    }
    for (const char* host :
         {"", "evil.example", "evil.example:9091", "127.0.0.1.evil.example",
          "localhost.evil.example", "nas.lan.evil.example", "[evil.example]", "[::1",
          "user@127.0.0.1", "127.0.0.1:x", "127.0.0.1:9091:1", "nas", "lan", ":9091"}) {
        EXPECT_FALSE(IsAllowedHost(host, "nas.lan, media.home")) << host;
    }
    EXPECT_FALSE(IsAllowedHost("evil.example", ""));
    EXPECT_FALSE(IsAllowedHost("evil.example", ",,"));
}

TEST(HttpGuards, OriginMustNameTheHostAndPortAsked) {
    EXPECT_TRUE(OriginMatchesHost("http://localhost:9091", "localhost:9091"));
    EXPECT_TRUE(OriginMatchesHost("http://LOCALHOST:9091", "localhost:9091"));
    EXPECT_TRUE(OriginMatchesHost("http://[::1]:9091", "[::1]:9091"));
    EXPECT_TRUE(OriginMatchesHost("http://nas.lan", "nas.lan:80"));
    EXPECT_TRUE(OriginMatchesHost("https://nas.lan", "nas.lan:443"));
    EXPECT_FALSE(OriginMatchesHost("http://evil.example", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("http://localhost:8080", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("http://localhost", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("https://nas.lan", "nas.lan:80"));
    EXPECT_FALSE(OriginMatchesHost("null", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("file://", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("ftp://localhost:9091", "localhost:9091"));
    EXPECT_FALSE(OriginMatchesHost("http://localhost:9091@evil.example", "localhost:9091"));
}

TEST(HttpGuards, BasicCredentialsAreSplitAtTheFirstColon) {
    std::string user;
    std::string password;
    // "alice:se:cret"
    ASSERT_TRUE(ParseBasicAuthorization("Basic YWxpY2U6c2U6Y3JldA==", user, password));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "se:cret");
    ASSERT_TRUE(ParseBasicAuthorization("basic   OnBhc3M", user, password));  // ":pass"
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "pass");
    for (const char* header : {"", "Basic", "Basic ", "Bearer YWxpY2U6eA==", "Basic YWxpY2U=",
                               "Basic YWxp*2U6eA==", "Basic Y", "BasicYWxpY2U6eA=="}) {
        EXPECT_FALSE(ParseBasicAuthorization(header, user, password)) << header;
    }
    EXPECT_FALSE(ParseBasicAuthorization("Basic " + std::string(8192, 'A'), user, password));
}

TEST(HttpGuards, OnlyLoopbackAddressesListenWithoutAPassword) {
    for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) {
        EXPECT_TRUE(IsLoopbackBind(address)) << address;
    }
    for (const char* address : {"0.0.0.0", "::", "192.168.1.2", "128.0.0.1", "::ffff:0:0", ""}) {
        EXPECT_FALSE(IsLoopbackBind(address)) << address;
    }
}

TEST(RpcPassword, StoresASaltedSlowHashNeverTheText) {
    const std::string stored = HashRpcPassword("hunter2");
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    RpcPasswordHash parsed;
    ASSERT_TRUE(ParseRpcPasswordHash(stored, parsed));
    EXPECT_GE(parsed.iterations, 100000);
    EXPECT_EQ(parsed.hash.size(), 32u);
    EXPECT_GE(parsed.salt.size(), 16u);
    EXPECT_TRUE(CheckRpcPassword(stored, "hunter2"));
    EXPECT_FALSE(CheckRpcPassword(stored, "hunter3"));
    EXPECT_FALSE(CheckRpcPassword(stored, ""));

    const std::string again = HashRpcPassword("hunter2", 1000);
    EXPECT_NE(again.substr(again.rfind('$')), stored.substr(stored.rfind('$')));
    EXPECT_TRUE(CheckRpcPassword(again, "hunter2"));
}

TEST(RpcPassword, RefusesStoredTextOfAnyOtherShape) {
    const std::string hash(64, 'a');
    for (const std::string& stored : std::vector<std::string>{
             std::string(), "hunter2", "pbkdf2-sha256$1000$00ff", "pbkdf2-sha1$1000$00$" + hash,
             "pbkdf2-sha256$$00$" + hash, "pbkdf2-sha256$999$00$" + hash,
             "pbkdf2-sha256$2000000000$00$" + hash, "pbkdf2-sha256$-5$00$" + hash,
             "pbkdf2-sha256$1000$$" + hash, "pbkdf2-sha256$1000$0g$" + hash,
             "pbkdf2-sha256$1000$0$" + hash, "pbkdf2-sha256$1000$00$" + hash + "aa",
             "pbkdf2-sha256$1000$00$" + hash + "$00",
             "pbkdf2-sha256$1000$" + std::string(130, '0') + "$" + hash}) {
        RpcPasswordHash parsed;
        EXPECT_FALSE(ParseRpcPasswordHash(stored, parsed)) << stored;
        EXPECT_FALSE(CheckRpcPassword(stored, "")) << stored;
    }
}

TEST(LoginThrottle, EachFailureDoublesTheWaitUpToALimit) {
    LoginThrottle throttle;
    const Time t0{};
    EXPECT_EQ(throttle.Wait("10.0.0.1", t0), Duration::zero());
    throttle.Failed("10.0.0.1", t0);
    EXPECT_EQ(throttle.Wait("10.0.0.1", t0), LoginThrottle::kFirstDelay);
    EXPECT_EQ(throttle.Wait("10.0.0.2", t0), Duration::zero());
    Time now = t0;
    Duration last = LoginThrottle::kFirstDelay;
    for (int i = 0; i < 20; ++i) {
        now += throttle.Wait("10.0.0.1", now);
        EXPECT_EQ(throttle.Wait("10.0.0.1", now), Duration::zero());
        throttle.Failed("10.0.0.1", now);
        const Duration wait = throttle.Wait("10.0.0.1", now);
        EXPECT_EQ(wait, std::min(last * 2, LoginThrottle::kMaxDelay));
        last = wait;
    }
    throttle.Succeeded("10.0.0.1");
    EXPECT_EQ(throttle.Wait("10.0.0.1", now), Duration::zero());
}

// Guessing from many addresses fills a table of fixed size, and the addresses still waiting are
// the ones kept.
TEST(LoginThrottle, TenThousandAddressesStayWithinItsCapacity) {
    LoginThrottle throttle(64);
    Time now{};
    throttle.Failed("10.0.0.1", now);
    throttle.Failed("10.0.0.1", now);  // waits 500 ms
    for (int i = 0; i < 10000; ++i) {
        throttle.Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
        now += std::chrono::microseconds(10);
        ASSERT_LE(throttle.Size(), 64u);
    }
    EXPECT_GT(throttle.Wait("10.0.0.1", now), Duration::zero());
    EXPECT_GT(throttle.Wait("10.1.39.15", now), Duration::zero());  // the last one
}

}  // namespace
}  // namespace velbrook
