// A console for tests: the streams written, and keys scripted on the fake clock.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeConsole : public Console, public virtual FakeTimeline {
 public:
  // Output, as the run wrote it.
  std::string out, err, console;
  // Every stream in one transcript, in the order written: "out:", "err:", "con:" pieces.
  std::string transcript;

  // Keys with the time (ms) from which each is waiting.
  std::deque<std::pair<std::int64_t, int>> keys;
  std::function<void()> on_poll;
  int polls = 0;
  // What begin_prompt finds: by default standard output and error are both a terminal.
  PromptStreams prompt_streams;
  // Polls after which the process counts as stopped and continued.
  std::vector<int> resume_at_polls;

  void write_out(std::string_view text) override {
    out.append(text);
    transcript += "out:";
    transcript.append(text);
  }
  void write_err(std::string_view text) override {
    err.append(text);
    transcript += "err:";
    transcript.append(text);
  }
  void flush() override { events.push_back("flush"); }

  PromptStreams begin_prompt() override {
    events.push_back("begin_prompt");
    return prompt_streams;
  }
  void end_prompt() override { events.push_back("end_prompt"); }
  bool resumed() override {
    return std::find(resume_at_polls.begin(), resume_at_polls.end(), polls) !=
           resume_at_polls.end();
  }
  bool key_waiting() override {
    ++polls;
    if (on_poll) on_poll();
    if (!keys.empty() && keys.front().first <= now_ms) return true;
    now_ms += 100;
    return false;
  }
  int read_key() override {
    const int key = keys.front().second;
    keys.pop_front();
    return key;
  }
  void put_char(char c) override { put_text(std::string_view(&c, 1)); }
  void put_text(std::string_view text) override {
    console.append(text);
    transcript += "con:";
    transcript.append(text);
  }
};

}  // namespace quorvin
