// The sender-address probe against scripted SMTP servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Net.h"
#include "rating/RatingFixture.h"
#include "rating/clsEmailAddressValidation.h"
#include "rating/clsRatingEngine.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;

// Writes a reply; where it holds "|" the peer stalls there, so that the reply comes in pieces.
void WriteStalled(platform::TcpSocket& client, const std::string& reply) {
  size_t start = 0;
  for (size_t bar; (bar = reply.find('|', start)) != std::string::npos; start = bar + 1) {
    client.Write(reply.substr(start, bar - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  client.Write(reply.substr(start));
}

// Answers each connection from its script: the greeting, then one reply per command.
class ScriptedSmtp {
 public:
  explicit ScriptedSmtp(std::vector<std::vector<std::string>> scripts) : m_scripts(std::move(scripts)) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  int Port() const { return m_listener.Port(); }
  int Connections() {
    std::lock_guard lock(m_mutex);
    return m_connections;
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }
  // The commands once `count` have come (all that came when they never do).
  std::vector<std::string> Commands(size_t count) {
    testsupport::Eventually([&] { return Commands().size() >= count; });
    return Commands();
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto client = m_listener.Accept(100);
      if (!client) continue;
      std::vector<std::string> script;
      {
        std::lock_guard lock(m_mutex);
        script = m_connections < int(m_scripts.size()) ? m_scripts[m_connections] : std::vector<std::string>{"421 busy"};
        ++m_connections;
      }
      std::string pending;
      for (size_t step = 0; step < script.size(); ++step) {
        if (step > 0) {
          while (pending.find("\r\n") == std::string::npos && client->WaitForData(testsupport::kPatienceMs))
            pending += client->ReadAll();
          const size_t end = pending.find("\r\n");
          if (end == std::string::npos) break;
          std::lock_guard lock(m_mutex);
          m_commands.push_back(pending.substr(0, end));
          pending.erase(0, end + 2);
        }
        WriteStalled(*client, script[step] + "\r\n");
      }
      // Whatever else the probe says, line by line, until it hangs up.
      while (!stop.stop_requested() && client->LastErrorCode() == 0) {
        if (!client->WaitForData(50)) continue;
        pending += client->ReadAll();
        std::lock_guard lock(m_mutex);
        for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
          m_commands.push_back(pending.substr(0, end));
        }
      }
    }
  }

  std::vector<std::vector<std::string>> m_scripts;
  platform::TcpListener m_listener;
  std::mutex m_mutex;
  int m_connections = 0;
  std::vector<std::string> m_commands;
  std::jthread m_thread;
};

const std::vector<std::string> kAccepts = {"220 hi", "250 hello", "250 ok", "250 ok"};

class SenderProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoopbackDns::Start(); }
  static void TearDownTestSuite() { LoopbackDns::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(LoopbackDns::Ready());
    clsEmailAddressValidation::AllowLoopbackForTesting(true);
  }
  void TearDown() override {
    clsEmailAddressValidation::AllowLoopbackForTesting(false);
    clsEmailAddressValidation::PortForTesting(25);
  }
  TestEnv m_env;
};

TEST_F(SenderProbe, SecondExchangerAnswersAfterTheFirstRefusesTheConnection) {
  // mx1 stands on 127.0.0.2, where nothing listens; mx2 on 127.0.0.1.
  ScriptedSmtp server({kAccepts});
  clsEmailAddressValidation::PortForTesting(server.Port());
  clsEmailAddressValidation probe;
  EXPECT_TRUE(probe.Validate("User <user@probe.org>"));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Commands(4), (std::vector<std::string>{"HELO Brisko_Validater",
                                                          "MAIL FROM: <postmaster@brisko.invalid>",
                                                          "RCPT TO: <user@probe.org>", "QUIT"}));
}

TEST_F(SenderProbe, RepliesOtherThanExpectedMakeTheHostFalse) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    size_t commands;
  } cases[] = {
      {"greeting not 220", {"554 go away"}, 0},
      {"HELO refused", {"220 hi", "501 no"}, 1},
      {"recipient unknown", {"220 hi", "250 hello", "250 ok", "550 no such user"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both exchangers lead to this server here: the port of mx1 is the same on 127.0.0.2.
    ScriptedSmtp server({c.script});
    clsEmailAddressValidation::PortForTesting(server.Port());
    clsEmailAddressValidation probe;
    EXPECT_FALSE(probe.SendTestMessage("mx2.probe.org", "user@probe.org"));
    // The server may still be taking the last command in when the probe returns.
    const auto commands = server.Commands(c.commands);
    EXPECT_EQ(commands.size(), c.commands);
    for (const auto& command : commands) EXPECT_NE(command, "DATA");
  }
}

// A reply is judged whole, by the code all its lines carry, however the server splits it: a
// greeting whose last line comes later is not taken for the answer to HELO.
TEST_F(SenderProbe, RepliesAreReadWholeHoweverTheyAreSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool accepted;
  } cases[] = {
      {"greeting's last line later", {"220-hi\r\n|220 ready", "250 hello", "250 ok", "250 ok"}, true},
      {"reply cut in its code", {"220 hi", "25|0 hello", "250 ok", "250 ok"}, true},
      {"recipient refused on the last line", {"220 hi", "250 hello", "250 ok", "250-ok so far\r\n550 no such user"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtp server({c.script});
    clsEmailAddressValidation::PortForTesting(server.Port());
    clsEmailAddressValidation probe;
    EXPECT_EQ(probe.SendTestMessage("mx2.probe.org", "user@probe.org"), c.accepted);
    EXPECT_EQ(server.Commands(4), (std::vector<std::string>{"HELO Brisko_Validater",
                                                            "MAIL FROM: <postmaster@brisko.invalid>",
                                                            "RCPT TO: <user@probe.org>", "QUIT"}));
  }
}

TEST_F(SenderProbe, RefusesUnsafeAddressesAndPrivateExchangers) {
  ScriptedSmtp server({kAccepts, kAccepts});
  clsEmailAddressValidation::PortForTesting(server.Port());
  clsEmailAddressValidation probe;
  EXPECT_FALSE(probe.Validate(""));
  EXPECT_FALSE(probe.Validate("<a<b@probe.org>"));
  EXPECT_FALSE(probe.SendTestMessage("mx2.probe.org", "a@probe.org>\r\nDATA"));
  EXPECT_FALSE(probe.SendTestMessage("", "a@probe.org"));
  EXPECT_FALSE(probe.Validate("user@nomx.org"));  // the MX lookup fails
  EXPECT_EQ(server.Connections(), 0);

  clsEmailAddressValidation::AllowLoopbackForTesting(false);
  EXPECT_FALSE(probe.SendTestMessage("mx2.probe.org", "user@probe.org"));
  EXPECT_FALSE(probe.Validate("user@private.org"));  // 10.1.2.3 is never dialled
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(SenderProbe, SenderFaultOfReturnPath) {
  ScriptedSmtp server({kAccepts});
  clsEmailAddressValidation::PortForTesting(server.Port());
  auto fault = [](const std::string& headers) {
    clsRatingEngine engine;
    engine.RawMessageSource(headers + "From: x@probe.org\r\nSubject: s\r\n\r\nhi\r\n");
    return engine.SenderFault();
  };
  EXPECT_FALSE(fault("Return-Path: <user@probe.org>\r\n"));
  EXPECT_TRUE(fault("Return-Path: <user@probe.org>\r\n"));  // the server takes one dialogue only
  EXPECT_TRUE(fault(""));
}

}  // namespace
