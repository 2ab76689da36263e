// The program's environment settings: one reading of a host and port for every variable that
// names one, numbers read whole, and a value that cannot be used said in the log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Environment.h"

namespace {

namespace env = platform::env;

// Sets a variable for one scope and puts back what it was.
class Variable {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. A null
  // value removes the variable for the scope. The name is kept as a pointer and must outlive the
  // object.
  Variable(const char* name, const char* value) : m_name(name) {
    if (const char* old = ::getenv(name)) m_old = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Variable() {
    if (m_old) ::setenv(m_name, m_old->c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  // Empty means the variable was not set, which the destructor must tell from one set to an empty
  // text.
  std::optional<std::string> m_old;
};

// Port 0 in the text means that no port was given; an explicit ":0" is refused and shows as
// "none".
std::string Shown(const std::optional<env::HostPort>& hp) {
  return hp ? hp->host + " port " + std::to_string(hp->port) : "none";
}

TEST(Environment, OneReadingOfAHostAndPort) {
  struct Case {
    const char* text;
    const char* read;  // host and port, or "none"
  };
  // One colon separates a port, two or more make the text an IPv6 address, and brackets are the
  // way to give such an address a port. So "fe80::1:25" is all address, while "[::1]:25" has port
  // 25. Outer blanks are dropped, but one inside the text makes it unusable.
  const Case cases[] = {
      {"mail.example", "mail.example port 0"},
      {"mail.example:2525", "mail.example port 2525"},
      {" 127.0.0.1:8080 ", "127.0.0.1 port 8080"},
      {"::1", "::1 port 0"},  // an IPv6 address alone has no port
      {"fe80::1:25", "fe80::1:25 port 0"},
      {"[::1]", "::1 port 0"},
      {"[::1]:25", "::1 port 25"},
      {"[fe80::1%eth0]:43", "fe80::1%eth0 port 43"},
      {"fe80::1%eth0", "fe80::1%eth0 port 0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1 port 0"},
      // Two colons or more, or brackets, hold an IPv6 address or nothing.
      {"mail.example:25:26", "none"},
      {"mail.example::25", "none"},
      {"1::2::3", "none"},
      {"[1::2::3]:25", "none"},
      {"[::1%]:25", "none"},
      {"", "none"},
      {"   ", "none"},
      {"mail.example:", "none"},
      {"mail.example:0", "none"},
      {"mail.example:65536", "none"},
      {"mail.example:25x", "none"},
      {"mail.example: 25", "none"},
      {":25", "none"},
      {"[::1", "none"},
      {"[::1]25", "none"},
      {"[::1]:", "none"},
      {"[mail.example]:25", "none"},
      {"mail example", "none"},
      {"mail.example/path", "none"},
      {"user@mail.example", "none"},
      {"mail\x01.example", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(env::ParseHostPort(c.text)), c.read) << "'" << c.text << "'";
  // An IPv6 address needs brackets in a URL, or its colons would read as the start of a port.
  EXPECT_EQ(env::UrlHost("::1"), "[::1]");
  EXPECT_EQ(env::UrlHost("127.0.0.1"), "127.0.0.1");
}

// Every variable that names a host reads the same text the same way; those that take no port
// refuse one rather than read "::1" as host ":" and port 1.
TEST(Environment, EveryHostVariableReadsAlike) {
  const std::vector<std::pair<const char*, std::function<std::optional<env::HostPort>()>>> withPort = {
      {"BRISKO_BLACKLIST_HOST", env::BlacklistHost},
      {"BRISKO_ABUSE_WHOIS", env::AbuseWhois},
      {"BRISKO_WHOIS_ARIN", [] { return env::WhoisServer("ARIN"); }},
      {"BRISKO_WHOIS_NIDA", [] { return env::WhoisServer("NIDA"); }},
  };
  // DNSServers returns a list, so its first entry stands for the result and an empty list for
  // "none", which lets it share the table.
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> hostOnly = {
      {"BRISKO_NETWORK_TEST_HOST", env::NetworkTestHost},
      {"BRISKO_DIRECTORY_HOST", env::DirectoryHost},
      {"BRISKO_DNS_SERVERS", [] {
         const auto servers = env::DNSServers();
         return servers.empty() ? std::nullopt : std::optional<std::string>(servers.front());
       }},
  };
  struct Case {
    const char* text;
    const char* withPort;
    const char* hostOnly;
  };
  const Case cases[] = {
      {"::1", "::1 port 0", "::1"},
      {"[::1]", "::1 port 0", "::1"},
      {"[::1]:2525", "::1 port 2525", "none"},
      {"localhost", "localhost port 0", "localhost"},
      {"localhost:2525", "localhost port 2525", "none"},
      {"localhost:x", "none", "none"},
      {"", "none", "none"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, read] : withPort) {
      // Lives for one pass of the loop, so each reader sees just its own variable changed and the
      // old value is back before the next.
      Variable v(name, c.text);
      EXPECT_EQ(Shown(read()), c.withPort) << name << "=" << c.text;
    }
    for (const auto& [name, read] : hostOnly) {
      Variable v(name, c.text);
      EXPECT_EQ(read().value_or("none"), c.hostOnly) << name << "=" << c.text;
    }
  }
  // Entries are split at commas and read one by one: blanks and brackets go, the empty entry and
  // "bad host" are skipped, and the last one falls out because it names a port. The repeated ::1
  // stays, so the list is not made unique.
  Variable v("BRISKO_DNS_SERVERS", " 127.0.0.5 ,[::1],, bad host,::1,127.0.0.6:53");
  EXPECT_EQ(env::DNSServers(), (std::vector<std::string>{"127.0.0.5", "::1", "::1"}));
}

TEST(Environment, NumbersAndPathsAreReadWhole) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<int> read;
    std::function<std::optional<int>()> reader;
  };
  // Each row names the variable and the reader that must pick it up. Ports run from 1 to 65535, so
  // 0 and 65536 are refused. Trailing letters, as in "53x", reject the whole value instead of
  // leaving 53.
  const Case cases[] = {
      {"BRISKO_DNS_PORT", "5353", 5353, env::DNSPort},
      {"BRISKO_DNS_PORT", " 53 ", 53, env::DNSPort},
      {"BRISKO_DNS_PORT", "0", std::nullopt, env::DNSPort},
      {"BRISKO_DNS_PORT", "65536", std::nullopt, env::DNSPort},
      {"BRISKO_DNS_PORT", "53x", std::nullopt, env::DNSPort},
      {"BRISKO_DIRECTORY_TIMEOUT", "30", 30, env::DirectoryTimeoutSeconds},
      {"BRISKO_DIRECTORY_TIMEOUT", "3601", std::nullopt, env::DirectoryTimeoutSeconds},
      {"BRISKO_BLACKLIST_TIMEOUT", "5", 5, env::BlacklistTimeoutSeconds},
      {"BRISKO_BLACKLIST_TIMEOUT", "nonsense", std::nullopt, env::BlacklistTimeoutSeconds},
      {"BRISKO_FORWARD_INTERVAL", "250", 250, env::ForwardIntervalMs},
      {"BRISKO_FORWARD_INTERVAL", "-1", std::nullopt, env::ForwardIntervalMs},
      {"BRISKO_FORWARD_INTERVAL", "", std::nullopt, env::ForwardIntervalMs},
  };
  for (const Case& c : cases) {
    Variable v(c.name, c.text);
    EXPECT_EQ(c.reader(), c.read) << c.name << "=" << c.text;
  }
  {
    // Outer blanks are cut from a path before it is judged; the relative paths in the next two
    // blocks give no value.
    Variable v("BRISKO_BLACKLIST_PATH", " /lists/b.txt ");
    EXPECT_EQ(env::BlacklistPath(), "/lists/b.txt");
  }
  {
    Variable v("BRISKO_BLACKLIST_PATH", "lists/b.txt");
    EXPECT_FALSE(env::BlacklistPath());
  }
  {
    Variable v("XDG_CONFIG_HOME", "relative/config");
    EXPECT_FALSE(env::ConfigHome());
  }
}

TEST(Environment, AValueThatCannotBeUsedIsSaidOnce) {
  // Static, so the sink can use both without a capture and they stay valid for as long as it may
  // be called. The mutex covers lines logged from another thread.
  static std::mutex mutex;
  static std::vector<std::string> lines;
  platform::SetLogSink([](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  Variable v("BRISKO_BLACKLIST_HOST", "lists.example:80x");
  EXPECT_FALSE(env::BlacklistHost());
  // Reading the same unusable value again must add no second line.
  EXPECT_FALSE(env::BlacklistHost());
  // The value is a valid host and port, but this variable takes no port, and the log has to give
  // that reason.
  Variable w("BRISKO_DIRECTORY_HOST", "[::1]:80");
  EXPECT_FALSE(env::DirectoryHost());
  // The sink is removed before the lines are checked, so later messages do not reach this test's
  // list.
  platform::SetLogSink(nullptr);
  std::lock_guard lock(mutex);
  // Three failed reads give two lines, one for each variable, in the order in which they were
  // first read.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("BRISKO_BLACKLIST_HOST=lists.example:80x is ignored"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("BRISKO_DIRECTORY_HOST=[::1]:80 is ignored: it takes a host without a port"),
            std::string::npos)
      << lines[1];
}

}  // namespace
