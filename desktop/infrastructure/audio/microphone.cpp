/*
 * Opens a capture device, turns its callbacks into numbered frames and hands them to the caller's
 * sink until the stream is stopped or breaks. Microphone::Start takes the gate, has Core::Open
 * reuse the idle device or build a new one, and wraps the resulting Lease in a stream whose Stop
 * takes the gate again. The gate orders the device steps while mu covers just the settings, so
 * Select can go ahead during an opening, which then fails on the changed revision. The device
 * callbacks take neither lock and read the feed, the gain and the broken flag as atomics.
 */
#include "desktop/infrastructure/audio/microphone.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "core/domain/errors.h"
#include "platform/audio_capture.h"

namespace tovami::audio {

using domain::ErrorCode;
using support::Err;
using Clock = std::chrono::steady_clock;
namespace pa = platform::audio;

namespace {

constexpr std::uint32_t kRate = 16000;

Err Unavailable(const std::string& detail) { return domain::Fail(ErrorCode::kDeviceUnavailable, detail); }

// A step of the audio library that failed: a refused access is the microphone's permission,
// anything else (no sound server, no source, a device gone) the device being unavailable.
Err StepFailed(const Err& cause, const std::string& detail) {
  if (pa::IsRefused(cause)) return domain::Fail(ErrorCode::kPermissionDenied, "microphone");
  return Unavailable(detail);
}

// The token's error with a failed clean-up's error beside it.
Err Joined(const Err& first, const Err& second) {
  if (!second) return first;
  return support::Wrap(support::MessageOf(second), first);
}

// What the callbacks need for one stream. Each start makes a new one, so a reused device numbers
// its frames from 0 again.
struct Feed {
  ports::Identity identity;
  ports::FrameSink sink;
  // Set before the device is told to stop, so that a stop callback arriving then is not passed on
  // as a discontinuity.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sequence{0};
  // Counts samples: with periods of 320 the frames begin at 0, 320, 640.
  std::atomic<std::uint64_t> offset{0};
};

// The library's context and device of one opened capture device.
class NativeCapture {
 public:
  explicit NativeCapture(bool retain) : retain_(retain) {}

  Err Start() { return device_->Start(); }

  // With reuse the stopped device is emptied as well, so that the next stream does not begin with
  // sound left from this one. A failed reset counts as a failed stop, and Lease::Stop then closes
  // the device.
  Err Stop() {
    if (Err err = device_->Stop()) return err;
    if (retain_) return device_->ResetCapture();
    return nullptr;
  }

  void Close() {
    // The device was opened on the context, so it goes first.
    device_.reset();
    context_.reset();
  }

  // The device the selection names now: the first marked default for an empty one.
  static support::Result<pa::CaptureDeviceInfo> Resolve(pa::CaptureContext& context, const std::string& id) {
    auto devices = context.CaptureDevices();
    if (!devices) return support::Fail(StepFailed(devices.error(), "device enumeration"));
    for (const pa::CaptureDeviceInfo& d : *devices) {
      if (id.empty() ? d.is_default : d.id == id) return d;
    }
    // Also reached with an empty ID when no device is marked as the default.
    return support::Fail(Unavailable("selected microphone missing"));
  }

  // Looks the selection up afresh, so with an empty ID a changed system default gives false and
  // the idle device is not used. It relies on uid_, which InitDevice fills whenever reuse is on.
  support::Result<bool> Matches(const std::string& id) {
    auto resolved = Resolve(*context_, id);
    if (!resolved) return support::Fail(resolved.error());
    return resolved->id == uid_;
  }

  std::unique_ptr<pa::CaptureContext> context_;
  std::unique_ptr<pa::CaptureDevice> device_;
  std::string uid_;
  bool retain_;
};

// An opened device with the state its callbacks read. They hold a bare pointer to it, so Close,
// which the destructor also runs, has to end them before the memory goes.
struct CaptureDev {
  std::unique_ptr<NativeCapture> hardware;
  // Core's revision at the time of opening; once the two differ, the device is not kept or reused.
  std::uint64_t revision = 0;
  std::atomic<Feed*> feed{nullptr};
  std::shared_ptr<Feed> feed_owner;  // keeps the feed the callbacks may still read
  std::atomic<bool> broken{false};
  const std::atomic<std::uint32_t>* gain = nullptr;

  ~CaptureDev() { Close(); }
  void Close() {
    // Nothing reaches the sink from a device being closed; the library's threads are joined
    // here, before the feed can go.
    feed.store(nullptr);
    if (hardware) hardware->Close();
    hardware.reset();
  }

  void OnData(const float* input, std::uint32_t n) {
    Feed* f = feed.load(std::memory_order_acquire);
    // The server may still hand over what it buffered before the device stopped; after the
    // discontinuity frame the stream has ended for its consumer.
    if (f == nullptr || broken.load(std::memory_order_acquire)) return;
    // Read once per period, so a gain change does not fall inside a frame. Relaxed order is
    // enough, as no other data depends on the value.
    const float factor = std::bit_cast<float>(gain->load(std::memory_order_relaxed));
    contracts::Frame frame;
    frame.Identity = f->identity;
    // Numbers are taken after the check above, so dropped periods leave no gap in the sequence.
    frame.Sequence = f->sequence.fetch_add(1);
    frame.SampleOffset = f->offset.fetch_add(n);
    frame.SampleRate = kRate;
    frame.Channels = 1;
    frame.Samples.resize(n);
    // The clamp follows the gain: 0.6 times 1.995 is about 1.197 and becomes 1.0.
    for (std::uint32_t i = 0; i < n; ++i) frame.Samples[i] = std::clamp(input[i] * factor, -1.0f, 1.0f);
    f->sink(std::move(frame));
  }

  // Ends the stream with one empty frame. The broken flag is not cleared afterwards, so the device
  // is closed at its stop and not kept for reuse.
  void OnStopped() {
    Feed* f = feed.load(std::memory_order_acquire);
    if (f == nullptr || f->stopping.load()) return;
    // The server's end of the stream and the library's stop may both be told: one frame.
    if (broken.exchange(true)) return;
    contracts::Frame frame;
    frame.Identity = f->identity;
    frame.Sequence = f->sequence.fetch_add(1);
    // Read without advancing it, since this frame holds no samples.
    frame.SampleOffset = f->offset.load();
    frame.SampleRate = kRate;
    frame.Channels = 1;
    frame.Discontinuity = true;
    f->sink(std::move(frame));
  }
};

}  // namespace

struct Lease;

// Shared by the Microphone and its streams, so a stream can still be stopped once the Microphone
// object is gone.
struct Microphone::Core : std::enable_shared_from_this<Microphone::Core> {
  std::shared_ptr<Permission> permission;
  bool reuse = false;

  // Guards the fields from device_id to closed. It may be taken while the gate is held, but must
  // be released before waiting for the gate, as Reset and Close do.
  std::mutex mu;
  std::string device_id;
  std::shared_ptr<ports::Diagnostics> diagnostics;
  // Raised by Select and Reset, which puts devices and openings with an older number out of date.
  std::uint64_t revision = 0;
  bool closed = false;

  // The gate: one token, held by the start, stop, reset or close now running.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_held = false;

  // Touched only while holding the gate.
  std::shared_ptr<CaptureDev> idle;
  // A lease and Core hold each other through this set, until Lease::Stop takes the entry out.
  std::set<std::shared_ptr<Lease>> active;

  std::atomic<std::uint32_t> gain{std::bit_cast<std::uint32_t>(1.0f)};

  // Waits for the token or for the end of the context. A free gate is taken even when the context
  // has already ended, so Start checks the context again afterwards.
  Err Acquire(const support::Context& ctx) {
    auto wake = ctx.OnDone([this] {
      // The lock closes the gap between the waiter's test and its sleep; without it this wake-up
      // could fall in between and be lost.
      std::lock_guard lock(gate_mu);
      gate_cv.notify_all();
    });
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return !gate_held || ctx.Done(); });
    if (gate_held) return ctx.Error();
    gate_held = true;
    return nullptr;
  }

  void Release() {
    {
      std::lock_guard lock(gate_mu);
      gate_held = false;
    }
    gate_cv.notify_all();
  }

  // The port is copied under mu and called without it, so a diagnostics object may call back into
  // Select or SetDiagnostics. Callers must not hold mu themselves.
  void Observe(const ports::Identity& identity, const char* stage, Clock::time_point start, const Err& err) {
    std::shared_ptr<ports::Diagnostics> d;
    {
      std::lock_guard lock(mu);
      d = diagnostics;
    }
    if (!d) return;
    ports::Diagnostic diagnostic;
    diagnostic.Identity = identity;
    diagnostic.Stage = stage;
    diagnostic.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (err) {
      ErrorCode code = domain::CodeOf(err);
      if (code.empty()) {
        // An error that carries no code counts as cancelled if the context caused it, and as an
        // unavailable device otherwise.
        code = support::IsCancelled(err) || support::IsDeadlineExceeded(err) ? ErrorCode::kCancelled
                                                                               : ErrorCode::kDeviceUnavailable;
      }
      diagnostic.Failure = code;
    }
    d->Observe(diagnostic);
  }

  bool Authorized() { return !permission || permission->MicrophoneAuthorized(); }

  void CloseIdle() {
    if (idle) idle->Close();
    idle.reset();
  }

  // A stop or close after a failure, observed as such.
  void CloseObserved(const std::shared_ptr<CaptureDev>& dev, const ports::Identity& identity) {
    const auto start = Clock::now();
    dev->Close();
    Observe(identity, "audio_stop", start, nullptr);
  }

  // Goes through context, selection and device, each observed. The library calls take no context,
  // so ctx is checked between them; once the audio context exists, each early return first closes
  // what was built and reports an audio_stop.
  support::Result<std::shared_ptr<CaptureDev>> InitDevice(const support::Context& ctx, const ports::Identity& identity,
                                                          const std::string& id, std::uint64_t rev) {
    auto dev = std::make_shared<CaptureDev>();
    dev->revision = rev;
    dev->gain = &gain;
    dev->hardware = std::make_unique<NativeCapture>(reuse);
    auto start = Clock::now();
    auto context = pa::CaptureContext::Create();
    Err err = context ? nullptr : StepFailed(context.error(), "audio context");
    Observe(identity, "audio_context_init", start, err);
    if (err) return support::Fail(err);
    dev->hardware->context_ = std::move(*context);
    if (ctx.Done()) {
      CloseObserved(dev, identity);
      return support::Fail(ctx.Error());
    }
    std::string raw;
    // Without reuse an empty ID needs no lookup and raw stays empty for Open. With reuse the real
    // ID must be known, because Matches compares it at the next start.
    if (!id.empty() || reuse) {
      start = Clock::now();
      auto resolved = NativeCapture::Resolve(*dev->hardware->context_, id);
      Observe(identity, "audio_device_select", start, resolved ? nullptr : resolved.error());
      if (!resolved) {
        CloseObserved(dev, identity);
        return support::Fail(resolved.error());
      }
      dev->hardware->uid_ = resolved->id;
      raw = resolved->raw;
    }
    if (ctx.Done()) {
      CloseObserved(dev, identity);
      return support::Fail(ctx.Error());
    }
    start = Clock::now();
    // A bare pointer, since a shared one in the callbacks would have the device own itself and
    // stay alive.
    CaptureDev* self = dev.get();
    auto device = pa::CaptureDevice::Open(
        *dev->hardware->context_, raw,
        {[self](const float* s, std::uint32_t n) { self->OnData(s, n); }, [self] { self->OnStopped(); }});
    err = device ? nullptr : StepFailed(device.error(), "device init");
    Observe(identity, "audio_device_init", start, err);
    if (err) {
      CloseObserved(dev, identity);
      return support::Fail(err);
    }
    dev->hardware->device_ = std::move(*device);
    return dev;
  }

  support::Result<std::shared_ptr<Lease>> Open(const support::Context& ctx, const ports::Identity& identity,
                                               ports::FrameSink sink);
};

struct Lease {
  // Keeps Core, and with it the gain the callbacks read, alive. Declared before device, so it is
  // let go after it.
  std::shared_ptr<Microphone::Core> mic;
  std::shared_ptr<CaptureDev> device;
  bool stopped = false;
  Err err;

  // Holding the gate.
  Err Stop() {
    // A repeated stop gives the first one's result; a stream stopped after Microphone::Close gets
    // its answer here.
    if (stopped) return err;
    stopped = true;
    for (auto it = mic->active.begin(); it != mic->active.end(); ++it) {
      if (it->get() == this) {
        // This drops the set's reference, so the caller must hold one of its own or the object
        // would go in the middle of this method.
        mic->active.erase(it);
        break;
      }
    }
    Feed* feed = device->feed.load();
    if (feed != nullptr) feed->stopping.store(true);
    err = device->hardware->Stop();
    if (err) {
      device->Close();
      return err;
    }
    // Cleared after the hardware has stopped, so periods handed over during the stop still reach
    // the sink.
    device->feed.store(nullptr);
    bool keep = false;
    if (mic->reuse) {
      std::lock_guard lock(mic->mu);
      // There is one idle place: of two streams running at once, the first to stop may fill it and
      // the second device is closed. Since Close sets closed before it waits for the gate, no
      // device is put here after it.
      keep = !mic->closed && device->revision == mic->revision && !device->broken.load() && !mic->idle;
    }
    if (keep) {
      mic->idle = device;
    } else {
      device->Close();
    }
    return nullptr;
  }
};

// Must run with the gate held, because it takes from idle and adds to active.
support::Result<std::shared_ptr<Lease>> Microphone::Core::Open(const support::Context& ctx,
                                                               const ports::Identity& identity,
                                                               ports::FrameSink sink) {
  if (ctx.Done()) return support::Fail(ctx.Error());
  if (!Authorized()) {
    // Start has already checked the permission once, so this is a refusal that came while it
    // waited for the gate; the idle device is let go too.
    CloseIdle();
    return support::Fail(domain::Fail(ErrorCode::kPermissionDenied, "microphone"));
  }
  std::string id;
  std::uint64_t rev = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return support::Fail(domain::Fail(ErrorCode::kCancelled, "microphone closed"));
    id = device_id;
    rev = revision;
  }
  // Taken out of its place at once, so a start that fails further down leaves no kept device
  // behind.
  std::shared_ptr<CaptureDev> dev = std::move(idle);
  idle.reset();
  if (dev) {
    bool usable = dev->revision == rev && !dev->broken.load();
    Err match_err;
    if (usable) {
      const auto start = Clock::now();
      auto matches = dev->hardware->Matches(id);
      match_err = matches ? nullptr : matches.error();
      Observe(identity, "audio_device_select", start, match_err);
      usable = matches && *matches;
    }
    if (!usable) {
      dev->Close();
      dev.reset();
      // A failed lookup ends the start, whereas a plain mismatch goes on to open a new device.
      if (match_err) return support::Fail(match_err);
    }
  }
  if (dev) {
    Observe(identity, "audio_device_reuse", Clock::now(), nullptr);
  } else {
    auto made = InitDevice(ctx, identity, id, rev);
    if (!made) return support::Fail(made.error());
    dev = *made;
  }
  if (ctx.Done()) {
    CloseObserved(dev, identity);
    return support::Fail(ctx.Error());
  }
  {
    // Select, Reset and Close change these fields without the gate, so one of them may have run
    // during the opening and made this device stale. The lock is given up before CloseObserved,
    // because Observe takes mu too.
    std::unique_lock lock(mu);
    if (closed || revision != rev) {
      lock.unlock();
      CloseObserved(dev, identity);
      return support::Fail(domain::Fail(ErrorCode::kCancelled, "microphone configuration changed"));
    }
  }
  auto feed = std::make_shared<Feed>();
  feed->identity = identity;
  feed->sink = std::move(sink);
  // Attached before the hardware starts, as OnData drops a period that finds no feed.
  dev->feed_owner = feed;
  dev->feed.store(feed.get());
  const auto start = Clock::now();
  Err err = dev->hardware->Start();
  Observe(identity, "audio_device_start", start, err);
  if (err) {
    dev->feed.store(nullptr);
    CloseObserved(dev, identity);
    return support::Fail(Unavailable("device start"));
  }
  auto lease = std::make_shared<Lease>();
  lease->mic = shared_from_this();
  lease->device = dev;
  active.insert(lease);
  return lease;
}

namespace {

// The caller's handle on a lease. When several threads call Stop, one does the work under the gate
// and the others wait in call_once for the same result.
class SerializedStream : public ports::AudioStream {
 public:
  SerializedStream(std::shared_ptr<Lease> lease, std::shared_ptr<Microphone::Core> mic, ports::Identity identity)
      : lease_(std::move(lease)), mic_(std::move(mic)), identity_(std::move(identity)) {}

  Err Stop() override {
    std::call_once(once_, [this] {
      // Acquire fails just when its context ends, so with the background context the result is not
      // looked at.
      mic_->Acquire(support::Context::Background());
      const auto start = Clock::now();
      err_ = lease_->Stop();
      mic_->Observe(identity_, "audio_stop", start, err_);
      mic_->Release();
    });
    return err_;
  }

 private:
  std::shared_ptr<Lease> lease_;
  std::shared_ptr<Microphone::Core> mic_;
  ports::Identity identity_;
  std::once_flag once_;
  Err err_;
};

}  // namespace

// Uses a context of its own, so listing needs no Microphone and does not wait for the gate.
support::Result<std::vector<Device>> Devices() {
  auto context = pa::CaptureContext::Create();
  if (!context) return support::Fail(StepFailed(context.error(), "audio context"));
  auto devices = (*context)->CaptureDevices();
  if (!devices) return support::Fail(StepFailed(devices.error(), "device enumeration"));
  std::vector<Device> out;
  for (const pa::CaptureDeviceInfo& d : *devices) out.push_back({d.id, d.name, d.is_default});
  return out;
}

Microphone::Microphone(std::shared_ptr<Permission> permission, bool reuse_device) : core_(std::make_shared<Core>()) {
  core_->permission = std::move(permission);
  core_->reuse = reuse_device;
}

Microphone::~Microphone() { Close(); }

void Microphone::Select(const std::string& device_id) {
  std::lock_guard lock(core_->mu);
  // Selecting the same ID again must not raise the revision, or the kept device would be lost for
  // nothing.
  if (device_id == core_->device_id) return;
  core_->device_id = device_id;
  ++core_->revision;
}

void Microphone::SetGain(int decibels) {
  // An amplitude ratio: 6 dB gives about 1.995, -20 dB gives 0.1. Running streams take it up with
  // their next period.
  const auto factor = static_cast<float>(std::pow(10.0, static_cast<double>(decibels) / 20.0));
  core_->gain.store(std::bit_cast<std::uint32_t>(factor));
}

void Microphone::SetDiagnostics(std::shared_ptr<ports::Diagnostics> diagnostics) {
  std::lock_guard lock(core_->mu);
  core_->diagnostics = std::move(diagnostics);
}

support::Result<std::shared_ptr<ports::AudioStream>> Microphone::Start(const support::Context& ctx,
                                                                       const ports::Identity& identity,
                                                                       ports::FrameSink sink) {
  if (ctx.Done()) return support::Fail(ctx.Error());
  if (!core_->Authorized()) return support::Fail(domain::Fail(ErrorCode::kPermissionDenied, "microphone"));
  const auto wait_start = Clock::now();
  Err err = core_->Acquire(ctx);
  core_->Observe(identity, "audio_device_wait", wait_start, err);
  if (err) return support::Fail(err);
  if (ctx.Done()) {
    core_->Release();
    return support::Fail(ctx.Error());
  }
  // Frames are dropped from the moment the context ends, a discontinuity frame included, but the
  // device itself runs on until the stream is stopped.
  ports::FrameSink guarded = [ctx, sink = std::move(sink)](contracts::Frame frame) {
    if (!ctx.Done()) sink(std::move(frame));
  };
  auto lease = core_->Open(ctx, identity, std::move(guarded));
  if (!lease) {
    core_->Release();
    return support::Fail(lease.error());
  }
  // The context may have ended while the device was starting. The caller gets no stream in that
  // case, so the lease is stopped here, before the gate is released.
  if (ctx.Done()) {
    const auto start = Clock::now();
    Err stop_err = (*lease)->Stop();
    core_->Observe(identity, "audio_stop", start, stop_err);
    core_->Release();
    return support::Fail(Joined(ctx.Error(), stop_err));
  }
  core_->Release();
  return std::shared_ptr<ports::AudioStream>(std::make_shared<SerializedStream>(*lease, core_, identity));
}

void Microphone::Reset() {
  {
    std::lock_guard lock(core_->mu);
    // Raised before waiting for the gate, so an opening that has not yet compared revisions fails,
    // and a running stream's device is closed when it stops.
    ++core_->revision;
  }
  core_->Acquire(support::Context::Background());
  core_->CloseIdle();
  core_->Release();
}

void Microphone::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    // Set before the wait, so starts queued at the gate fail when their turn comes.
    core_->closed = true;
  }
  core_->Acquire(support::Context::Background());
  // A copy, because each Stop erases its lease from active, which would upset a loop over the set;
  // it also keeps the leases alive meanwhile.
  const std::vector<std::shared_ptr<Lease>> leases(core_->active.begin(), core_->active.end());
  for (const auto& lease : leases) lease->Stop();
  core_->CloseIdle();
  core_->Release();
}

}  // namespace tovami::audio
