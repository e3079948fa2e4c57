// For the shell's start-up tests: a framework without a display that records what the shell
// asks of it, with the test's thread as the UI thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/app.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap::testing {

// The test's thread as the UI thread: batches wait until the test pumps them; once ended,
// run-on-main answers false at once, also to those already waiting.
class TestLoop {
 public:
  // Queues the call for the thread that pumps and blocks until it has run or the loop ends; the
  // result says whether it ran. Calling this from the pumping thread would wait for work that only
  // that thread can run.
  bool RunOnMain(std::function<void()> fn) {
    // Shared with the queued step, because the caller may return on End while a batch already
    // taken by Pump still runs the step and sets the flag.
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(mu_);
    if (ended_) return false;
    work_.push_back([fn = std::move(fn), done, this] {
      // Runs without the lock, so the function may itself queue work or end the loop. Only setting
      // the flag needs the lock.
      fn();
      std::lock_guard l(mu_);
      *done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    tovami::testsupport::WaitFor(cv_, lock, [&] { return *done || ended_; });
    return *done;
  }
  // Queues `fn` without waiting.
  void Later(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Work that arrives after the end is dropped silently.
    if (ended_) return;
    work_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs what has arrived within `wait`; the count run.
  std::size_t Pump(std::chrono::milliseconds wait) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mu_);
      // Wakes at the first item or at the end of the loop, not after the full time. If nothing
      // arrives, the batch is empty and the result is 0.
      cv_.wait_for(lock, wait, [&] { return !work_.empty() || ended_; });
      // Takes the whole queue at once, so the steps run unlocked and anything they queue waits for
      // the next Pump.
      batch.swap(work_);
    }
    for (auto& fn : batch) fn();
    return batch.size();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Drops only what is still queued. A batch that Pump has already taken runs to its end.
    work_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool ended_ = false;
};

// Keeps a window's state in plain fields and writes to the framework's log, which it holds by
// reference, so the framework must outlive its windows. Only Show leaves an entry.
class FakeWindow : public platform::app::Window {
 public:
  FakeWindow(std::vector<std::string>& log, std::string title) : log_(log), title_(std::move(title)) {}
  void Show() override { visible_ = true; log_.push_back("show " + title_); }
  void ShowInactive() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  void Focus() override {}
  bool Close() override {
    // A second Close does nothing, so the listeners run once. As the flag is set before they run,
    // a listener that closes the window again returns here.
    if (closed_) return true;
    closed_ = true;
    visible_ = false;
    for (auto& fn : closed_listeners_) fn();
    return true;
  }
  bool Closed() const override { return closed_; }
  bool Visible() const override { return visible_; }
  void SetTitle(const std::string& title) override { title_ = title; }
  std::string Title() const override { return title_; }
  void SetBounds(platform::app::Rect r) override { bounds_ = r; }
  void SetSize(int w, int h) override { bounds_.W = w, bounds_.H = h; }
  platform::app::Rect Bounds() const override { return bounds_; }
  void SetClickThrough(bool) override {}
  // The handler is dropped, so nothing can veto a close in these tests.
  void OnCloseRequest(std::function<bool()>) override {}
  void OnClosed(std::function<void()> fn) override { closed_listeners_.push_back(std::move(fn)); }
  std::uint64_t Xid() override { return 0; }
  void* Native() override { return nullptr; }
  void SetPlaceholderText(const std::string&) override {}

 private:
  std::vector<std::string>& log_;
  std::string title_;
  platform::app::Rect bounds_{};
  bool visible_ = false, closed_ = false;
  std::vector<std::function<void()>> closed_listeners_;
};

// Stands in for the platform application: requests become log entries or fixed answers, and queued
// work goes to the test's loop. It must be created on the test's thread, since the creating thread
// counts as the UI thread.
class FakeFramework : public platform::app::Application {
 public:
  explicit FakeFramework(TestLoop& loop) : loop_(loop) {}
  // What the shell asked for, in order ("listener quit", "window Tovami Settings", ...).
  std::vector<std::string> log;
  // Quit only logs and does not run these, so a test that needs the quit steps has to call them
  // itself.
  std::vector<std::function<void()>> quit_listeners;

  const std::vector<std::string>& Args() const override { return args_; }
  bool LaunchedAtLogin() const override { return false; }
  support::Result<bool> RequestSingleInstance() override { return true; }
  // Returns at once instead of running an event loop; the test pumps the loop in its place.
  support::Err Run() override { return nullptr; }
  bool Quit() override {
    log.push_back("quit");
    return true;
  }
  bool OnUIThread() const override { return std::this_thread::get_id() == ui_; }
  void Post(std::function<void()> fn) override {
    // Queued even when called on the UI thread, so the function runs at the next Pump and never
    // inside Post.
    loop_.Later(std::move(fn));
  }
  bool RunOnMain(std::function<void()> fn) override {
    // The UI thread is the one that pumps, so waiting in the loop here would block it on itself.
    // The function runs directly instead.
    if (OnUIThread()) {
      fn();
      return true;
    }
    return loop_.RunOnMain(std::move(fn));
  }
  void SetAfterPosts(std::function<void()>) override { log.push_back("after_posts"); }
  // This callback is not kept, and neither are most of the other listeners: the log shows that the
  // shell subscribed, but the event cannot be fired from here.
  void OnReady(std::function<void()>) override { log.push_back("listener ready"); }
  void OnBeforeQuit(std::function<bool()>) override { log.push_back("listener before_quit"); }
  void OnWillQuit(std::function<bool()>) override { log.push_back("listener will_quit"); }
  void OnQuit(std::function<void()> fn) override {
    log.push_back("listener quit");
    quit_listeners.push_back(std::move(fn));
  }
  void OnLastWindowClosed(std::function<void()>) override { log.push_back("listener last_window"); }
  void OnSecondLaunch(std::function<void(const std::vector<std::string>&, const std::string&)>) override {
    log.push_back("listener second_launch");
  }
  void OnActivated(std::function<void(bool)>) override { log.push_back("listener activated"); }
  void OnOpenURL(std::function<void(const std::string&)>) override { log.push_back("listener open_url"); }
  void OnPower(std::function<void(const std::string&)> fn) override {
    log.push_back("listener power");
    // Kept so that a test can send a power event by calling `power`. A later registration replaces
    // the earlier one.
    power = std::move(fn);
  }
  void SetActivationPolicy(const std::string& p) override { log.push_back("policy " + p); }
  void Activate() override {}
  std::shared_ptr<platform::app::Window> NewWindow(const platform::app::WindowOptions& o) override {
    log.push_back("window " + o.Title);
    return std::make_shared<FakeWindow>(log, o.Title);
  }
  std::shared_ptr<platform::app::Window> NewFlyout(const platform::app::FlyoutOptions&) override {
    log.push_back("flyout");
    return std::make_shared<FakeWindow>(log, "flyout");
  }
  void PlaceFlyoutAgain(const std::shared_ptr<platform::app::Window>&, int, int) override {}
  std::vector<std::shared_ptr<platform::app::Window>> Windows() const override { return {}; }
  std::vector<platform::app::Monitor> Monitors() override { return {}; }
  platform::app::Monitor NearestMonitor(platform::app::Point) override { return {}; }
  platform::app::Point Cursor() override { return {}; }
  platform::app::Rect TrayBounds() override { return {}; }
  void SetTrayPoint(platform::app::Point) override {}
  support::Err SetLaunchAtLogin(bool) override { return nullptr; }
  bool LaunchAtLoginEnabled() const override { return false; }
  void SaveDialog(const std::string& title, const std::string& name, std::function<void(const std::string&)> done) override {
    log.push_back("save_dialog " + title + " " + name);
    // The answer is given before SaveDialog returns. A test sets `save_answer` beforehand;
    // otherwise the shell receives an empty path.
    done(save_answer);
  }
  support::Err ShowInFolder(const std::string& path) override {
    log.push_back("show_in_folder " + path);
    return nullptr;
  }

  std::function<void(const std::string&)> power;
  std::string save_answer;

 private:
  TestLoop& loop_;
  std::thread::id ui_ = std::this_thread::get_id();
  std::vector<std::string> args_;
};

}  // namespace tovami::bootstrap::testing
