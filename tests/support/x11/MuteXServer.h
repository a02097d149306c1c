#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// An X server that accepts every connection, answers its set-up as a real server would (one
// screen, no authorization needed) and then never answers anything again: the server that
// hangs a client whose round trips have no time limit. Listens on the abstract Unix socket of
// a free display number, where Xlib looks first; nothing is created on disk.
class MuteXServer {
 public:
  MuteXServer();
  ~MuteXServer();
  MuteXServer(const MuteXServer&) = delete;
  MuteXServer& operator=(const MuteXServer&) = delete;

  // The display name (":N"); empty when no display number was free.
  const std::string& name() const { return name_; }
  // Connections whose set-up was answered so far.
  int answeredSetups() const { return answered_; }

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string name_;
  std::atomic<int> answered_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace testsupport
