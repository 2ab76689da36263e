#pragma once
// A send claimed by another process, as another copy of Brisko running on a copy of the same
// data file claims it (modFileRecords::ClaimSend in a child): held while this stands, until
// Release() ends that process without an answer, its claim left as it was.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "core/modFileRecords.h"

class ClaimElsewhere {
 public:
  ClaimElsewhere(const std::string& identity, modFileRecords::Queue queue, const std::string& key,
                 const std::string& rowKey = "") {
    if (::pipe(m_toChild) != 0 || ::pipe(m_toParent) != 0) return;
    m_child = ::fork();
    if (m_child == 0) {
      modDatabase::WriteFailure failure;
      const char said = modFileRecords::ClaimSend(identity, queue, key, rowKey, failure) == modFileRecords::Claim::kYours
                            ? 'y'
                            : 'n';
      char go = 0;
      if (::write(m_toParent[1], &said, 1) != 1 || ::read(m_toChild[0], &go, 1) != 1) ::_exit(2);
      ::_exit(0);
    }
    char said = 0;
    m_claimed = m_child > 0 && ::read(m_toParent[0], &said, 1) == 1 && said == 'y';
  }
  ~ClaimElsewhere() {
    Release();
    for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]})
      if (fd >= 0) ::close(fd);
  }
  ClaimElsewhere(const ClaimElsewhere&) = delete;
  ClaimElsewhere& operator=(const ClaimElsewhere&) = delete;

  // Whether the other process got the claim.
  bool Claimed() const { return m_claimed; }
  // The other process ends, as one killed before the answer.
  void Release() {
    if (m_child <= 0) return;
    const char go = 'x';
    if (::write(m_toChild[1], &go, 1) != 1) ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
    m_child = -1;
  }

 private:
  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
  pid_t m_child = -1;
  bool m_claimed = false;
};
