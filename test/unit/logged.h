// The texts a recording logger (core_fixture.h) has received so far. They
// are delivered by worker turns like every other message, so that no queue
// is emptied behind the run queue's back while others wait on it.
#ifndef ORVANE_TEST_LOGGED_H
#define ORVANE_TEST_LOGGED_H

#include <string>
#include <vector>

#include "core_fixture.h"

inline std::vector<std::string> logged_texts(Inbox *logger_inbox) {
  drain();
  std::vector<std::string> texts;
  for (const Received &r : logger_inbox->got) texts.push_back(r.data);
  logger_inbox->got.clear();
  return texts;
}

#endif
