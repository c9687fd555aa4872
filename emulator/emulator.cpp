/*
 * Simulates USB receivers in process, so that the tool can list, open, read and write them without
 * hardware. One mutex in Emulator::State guards the receivers, their open queues and the
 * registered watchers; the Emulator methods at the end forward to State or read under that mutex.
 * A write is checked against the handle's bus epoch and passed to handleOutput(), while answer()
 * frames messages and deliver() puts them into the queues that readers wait on. Delayed work goes
 * through State::post() to the scheduler's thread, which takes the state mutex again and drops
 * tasks from before a reset or restore. Log lines are gathered under the mutex and emitted after
 * its release.
 */
#include "emulator/emulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "build_settings.h"
#include "emulator/emulator_state.h"
#include "protocol/report_framing.h"
#include "protocol/status_messages.h"

namespace orbitrack::emu {

// ---------------------------------------------------------------------------------------------
// Small helpers

VersionBlock makeVersionBlock(int a, int b, int c, int d) {
  // The bytes around the version numbers are not zero on the hardware either; the tool must only
  // read B6, B7, B8 and B14.
  const auto& model = kProduct.modelCode;
  // The plain 0 entries at indexes 6, 7, 8 and 14 are placeholders for the call below.
  VersionBlock block = {0x01, 0x00, model[0], model[1], model[2], 0x05, 0, 0, 0, 0x20, 0x24, 0x06, 0x11, 0x00, 0};
  setVersionNumbers(block, a, b, c, d);
  return block;
}

// Touches only the four version bytes. Each number is cut to its low 8 bits, so 255 is stored as
// it is and 256 would become 0.
void setVersionNumbers(VersionBlock& block, int a, int b, int c, int d) {
  const int numbers[4] = {a, b, c, d};
  for (std::size_t i = 0; i < 4; ++i) block[statusmsg::kVersionNumberAt[i]] = static_cast<std::uint8_t>(numbers[i]);
}

std::string versionNumbersText(const VersionBlock& block) { return status::dongleVersionText(block.data()); }

// The error code write() hands out when the endpoint takes nothing; it depends on the platform
// because callers compare it with what their own system reports.
int takesNoReportsError() {
#ifdef _WIN32
  return 1460;  // ERROR_TIMEOUT, which the Windows back end gives a write that does not finish
#else
  return ETIMEDOUT;
#endif
}

namespace {
// Indexed by the numeric value of RequestKind in both directions, so the order must follow the
// enum. A kind added without a name here still compiles, but its name is then empty.
constexpr std::string_view kKindNames[kRequestKindCount] = {
    "link-state", "dongle-version", "device-version", "device-preamble", "dongle-finish", "device-finish", "start",
    "data",       "block-check",    "commit",         "image-end",       "verdict",       "unknown",
};
}  // namespace

// A value outside the table gives "unknown" instead of an access past its end.
std::string_view requestKindName(RequestKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kRequestKindCount ? kKindNames[index] : "unknown";
}

// Exact, case-sensitive match. "unknown" is itself a valid name, so a name that matches nothing is
// told apart by nullopt.
std::optional<RequestKind> parseRequestKind(std::string_view name) {
  for (std::size_t i = 0; i < kRequestKindCount; ++i) {
    if (kKindNames[i] == name) return static_cast<RequestKind>(i);
  }
  return std::nullopt;
}

// Covers the transfer itself, from start to verdict. A kind not listed here, such as a finish
// command or one added later, falls to the default and does not count.
bool isUpgradeRequest(RequestKind kind) {
  switch (kind) {
    case RequestKind::upgradeStart:
    case RequestKind::upgradeData:
    case RequestKind::blockCheck:
    case RequestKind::blockCommit:
    case RequestKind::imageEnd:
    case RequestKind::imageVerdict: return true;
    default: return false;
  }
}

// The defaults present the real product: its USB ids, one interface with default settings and the
// report key of the build.
ReceiverConfig::ReceiverConfig()
    : vendorId(kProduct.vendorId),
      productId(kProduct.productId),
      interfaces{InterfaceConfig{}},
      key(settings::kReportKey) {}

// ---------------------------------------------------------------------------------------------
// Random

std::uint64_t Random::next() {
  // SplitMix64: the state moves by a fixed odd step with wrap-around, and only the copy in z is
  // mixed. Equal seeds therefore give equal sequences, which makes a run with random faults
  // repeatable, and 0 is a usable seed.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Random::chance(double p) {
  // A probability of zero draws nothing, so a fault that is switched off does not shift the random
  // sequence of the others.
  if (p <= 0.0) return false;
  // The top 53 bits scaled by 2^-53 give a value from 0 up to, but not including, 1. With p = 1.0
  // the comparison below therefore always holds.
  const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
  return unit < p;
}

// Result in 0..n-1, as an array index needs: n = 14 gives 0 to 13. For n of 1 or less it is 0,
// without a draw.
int Random::below(int n) {
  if (n <= 1) return 0;
  return static_cast<int>(next() % static_cast<std::uint64_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Scheduler (timer thread)

Scheduler::Scheduler(Clock& clock) : clock_(clock), thread_([this] { run(); }) {}

Scheduler::~Scheduler() { stop(); }

// Runs the task on the timer thread once the delay has passed. A negative delay counts as 0, and a
// task posted after stop() is dropped silently.
void Scheduler::post(int delayMs, std::function<void()> task) {
  const std::int64_t due = clock_.nowMs() + std::max(0, delayMs);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The sequence number breaks ties: two tasks both due at 50 get keys such as (50, 7) and (50,
    // 8), so they run in the order they were posted and neither replaces the other.
    tasks_.emplace(std::make_pair(due, nextSeq_++), std::move(task));
  }
  wake_.notify();
}

// Drops the waiting tasks without running them, and waits for one that is already running. Must
// not be called from a task, since the thread would then join itself.
void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.raise();
  // Teardown gets here more than once, from shutdown() and from the destructors; after the first
  // join the thread is no longer joinable and the later calls pass through.
  if (thread_.joinable()) thread_.join();
}

// Removes only tasks still waiting. One that run() has already taken out goes ahead, which is why
// State::post() also compares a reset count.
void Scheduler::clear() {
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // With nothing queued the thread waits without a deadline until wake_ ends the wait.
    const std::int64_t due = tasks_.empty() ? Clock::kNoDeadline : tasks_.begin()->first.first;
    if (due != Clock::kNoDeadline && clock_.nowMs() >= due) {
      // Taken out of the queue before the lock is released, because the task or another thread may
      // post or clear meanwhile and change what begin() refers to.
      auto task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      // Tasks run without this mutex. They take the state mutex, and threads holding the state
      // mutex call post(), which takes this one; holding it here would set up a deadlock. It also
      // lets a task post its successor, as scheduleFlap() does.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    // A task posted meanwhile notifies wake_, which ends this wait even when it came first.
    lock.unlock();
    clock_.waitUntil(due, wake_);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// InputQueue (written under the state lock, read on the handle's reader thread)

void InputQueue::push(std::span<const std::uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the new report and keeps the older ones; the sender is not told. After
    // markGone() nothing is added either.
    if (gone_ || reports_.size() >= kCapacity) return;
    std::vector<std::uint8_t> copy;
    // Buffers of reports already read are used again, so steady traffic does not allocate for each
    // report.
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(report.begin(), report.end());
    reports_.push_back(std::move(copy));
    handOver_.added();
  }
  cv_.notify_all();
}

// Refuses further reports and wakes waiting readers. What is already queued stays, so read()
// returns -1 only once the queue is empty.
void InputQueue::markGone() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  cv_.notify_all();
}

void InputQueue::clear() {
  std::lock_guard lock(mutex_);
  // Counted before the list is emptied, so that the hand-over count matches the reports that will
  // not be read.
  handOver_.dropped(reports_.size());
  for (auto& report : reports_) spare_.push_back(std::move(report));
  reports_.clear();
}

// Ends a read early. The flag stays set until a read consumes it, so a call made while nobody is
// reading makes the next read return at once.
void InputQueue::setEvent() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  cv_.notify_all();
}

bool InputQueue::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// Returns the number of bytes copied, 0 on a timeout or after setEvent(), and -1 once the receiver
// is gone and the queue is drained. A negative timeout waits without limit.
int InputQueue::read(std::uint8_t* buffer, std::size_t length, int timeoutMs, bool raw) {
  std::unique_lock lock(mutex_);
  // Back for the next report: the reader is done with the one it took last.
  handOver_.takerBack();
  const auto ready = [this] { return wake_ || gone_ || !reports_.empty(); };
  if (timeoutMs < 0) {
    cv_.wait(lock, ready);
  } else if (timeoutMs > 0) {
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }  // 0: a look at the queue, without the system call of a wait that has already timed out
  // The event comes before queued reports; these stay in place for the next read.
  if (wake_) {
    wake_ = false;
    return 0;
  }
  // Reports that arrived before an unplug are still read, as from the kernel's buffer.
  if (!reports_.empty()) {
    std::vector<std::uint8_t> report = std::move(reports_.front());
    reports_.pop_front();
    handOver_.givenOut();
    // A leading 0 is the report ID of an interface without numbered reports and is left out unless
    // raw is set. A 21-byte report starting with 0 gives 20 bytes, or 21 with raw, if the buffer
    // is large enough.
    const std::size_t skip = (!raw && !report.empty() && report[0] == 0) ? 1 : 0;
    // A report longer than the buffer is cut; its rest is lost, since the report has already left
    // the queue.
    const std::size_t count = std::min(length, report.size() - skip);
    if (count > 0 && buffer != nullptr) std::memcpy(buffer, report.data() + skip, count);
    spare_.push_back(std::move(report));
    return static_cast<int>(count);
  }
  return gone_ ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// NoticeQueue

void NoticeQueue::push(Notice notice) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    notices_.push_back(std::move(notice));
    handOver_.added();
  }
  cv_.notify_all();
}

// Ends pop() for good: notices still waiting are discarded, not delivered.
void NoticeQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // pop() gives nothing out any more.
    handOver_.takerBack();
    handOver_.dropped(notices_.size());
    notices_.clear();
  }
  cv_.notify_all();
}

// Blocks until there is a notice, which goes into out, or until stop(), which gives false and
// leaves out unchanged.
bool NoticeQueue::pop(Notice& out) {
  std::unique_lock lock(mutex_);
  handOver_.takerBack();  // the source is done with the notice it took last
  cv_.wait(lock, [this] { return stopped_ || !notices_.empty(); });
  // Has to come before front(): stop() empties the list, so a wait ended by it finds nothing to
  // take.
  if (stopped_) return false;
  out = std::move(notices_.front());
  notices_.pop_front();
  handOver_.givenOut();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Receiver

Receiver::Receiver(int receiverId, const ReceiverConfig& cfg)
    : id(receiverId),
      config(cfg),
      link(cfg.linkUp),
      dongleVersion(cfg.dongleVersion),
      deviceVersion(cfg.deviceVersion),
      lossRandom(cfg.seed * 0x100000001B3ull + 0x51),
      answerRandom(cfg.seed * 0x100000001B3ull + 0xA7),
      openQueues(cfg.interfaces.size()) {
  // The two random streams above get different seeds from one config seed (0x51 and 0xA7 for seed
  // 0), so draws made for lost requests do not shift those made for answers.
  armFaults();
}

// Copies the fault limits into the receiver's own fields and sets the seen counts to 0. Faults set
// later through setFaults() thus count from that moment, not from the time the receiver was added.
void Receiver::armFaults() {
  const Faults& f = config.faults;
  dropPackets = f.dropPackets;
  corruptPackets = f.corruptPackets;
  refuseCommits = f.refuseCommits;
  unplugAfterCommit = f.unplugAfterCommit;
  unplugAtRequest = f.unplugAtRequest;
  stopTakingAtRequest = f.stopTakingAtRequest;
  stopTakingAtBlock = f.stopTakingAtBlock;
  // One count per entry of loseRequests, in the same order, so the two lists must keep the same
  // length.
  lossSeen.assign(f.loseRequests.size(), 0);
  unplugSeen = 0;
  stopTakingSeen = 0;
}

// ---------------------------------------------------------------------------------------------
// State: bus, link, delivery

Emulator::State::~State() { scheduler_.stop(); }

// The id is the index in receivers, and numbering starts at 0 again after reset(). The caller
// holds the state mutex, and the pointer is good only while it does.
Receiver* Emulator::State::find(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= receivers.size()) return nullptr;
  return receivers[static_cast<std::size_t>(id)].get();
}

// An interface may override the ids of its receiver. Interface 1 of receiver 0 with ids 1234 and
// abcd gives "emu:vid_1234&pid_abcd&mi_01&col01#0"; the receiver id at the end keeps identical
// receivers apart. open() and reportLengths() find an interface by building this text again, so it
// must stay the same while the receiver exists.
std::string Emulator::State::pathOf(const Receiver& r, std::size_t iface) const {
  const InterfaceConfig& ic = r.config.interfaces[iface];
  char text[96];
  std::snprintf(text, sizeof text, "emu:vid_%04x&pid_%04x&mi_%02u&col01#%d",
                static_cast<unsigned>(ic.vendorId.value_or(r.config.vendorId)),
                static_cast<unsigned>(ic.productId.value_or(r.config.productId)), static_cast<unsigned>(iface), r.id);
  return text;
}

// Call without the state mutex, so that a logger may query the emulator. The logger mutex is held
// throughout, which keeps the lines of one action together, but means that the logger must not
// call setLogger().
void Emulator::State::emit(const LogLines& log) {
  if (log.empty()) return;
  std::lock_guard lock(loggerMutex_);
  if (!logger_) return;
  for (const std::string& line : log) logger_(line);
}

void Emulator::State::setLogger(std::function<void(const std::string&)> logger) {
  // Read before the move below, after which the state of logger is unspecified.
  const bool active = static_cast<bool>(logger);
  {
    std::lock_guard lock(loggerMutex_);
    logger_ = std::move(logger);
  }
  // Taken after the logger mutex is released, so the two are not nested here. The logging_ flag
  // lets code under the state mutex skip building text that nobody reads.
  std::lock_guard lock(mutex);
  logging_ = active;
}

void Emulator::State::post(int delayMs, std::function<void(LogLines&)> task) {
  // Posted under the state lock, which guards resets_.
  scheduler_.post(delayMs, [this, resets = resets_, task = std::move(task)] {
    LogLines log;
    {
      std::lock_guard lock(mutex);
      // The scheduler may already have taken this task out when a reset clears the queue. The
      // captured number settles it: a task posted at count 3 does nothing once the count is 4, so
      // it cannot act on a new receiver with the same id.
      if (shutdown_ || resets != resets_) return;
      task(log);
    }
    emit(log);
  });
}

int Emulator::State::addReceiver(const ReceiverConfig& config) {
  LogLines log;
  int id = 0;
  {
    std::lock_guard lock(mutex);
    // The size before the insertion is the new index, which find() relies on.
    id = static_cast<int>(receivers.size());
    receivers.push_back(std::make_unique<Receiver>(id, config));
    Receiver& r = *receivers.back();
    if (logging_) {
      log.push_back("receiver " + std::to_string(id) + ": dongle " + versionNumbersText(r.dongleVersion) +
                    ", trackball " + versionNumbersText(r.deviceVersion) + ", link " + (r.link ? "up" : "down"));
    }
    // After shutdown the receiver is still stored and gets an id, but it does not announce itself.
    if (!shutdown_) enterBus(r, log);
    if (config.faults.linkFlapMs > 0) scheduleFlap(id, config.faults.linkFlapMs);
  }
  emit(log);
  return id;
}

// Toggles the link and posts itself again, so the next change comes one period after this one ran.
// The chain ends when post() drops a task or the receiver is not found.
void Emulator::State::scheduleFlap(int id, int periodMs) {
  post(periodMs, [this, id, periodMs](LogLines& log) {
    Receiver* r = find(id);
    if (r == nullptr) return;
    changeLink(*r, !r->link, log);
    scheduleFlap(id, periodMs);
  });
}

// True only if the plugged flag changed; an unknown id, a repeated call and a state that is shut
// down give false.
bool Emulator::State::setPlugged(int id, bool plugged) {
  LogLines log;
  bool changed = false;
  {
    std::lock_guard lock(mutex);
    Receiver* r = find(id);
    if (r == nullptr || shutdown_ || r->plugged == plugged) return false;
    if (logging_) log.push_back("receiver " + std::to_string(id) + (plugged ? ": plugged in" : ": pulled out"));
    // Only the plugged flag changes; restarting is passed on as it stands, since both decide
    // whether the receiver is on the bus.
    changeBus(*r, plugged, r->restarting, log);
    changed = true;
  }
  emit(log);
  return changed;
}

// Affects later opens only: handles already open go on working, and the other faults are not armed
// again.
bool Emulator::State::setOpenRefusal(int id, OpenFailure refusal) {
  std::lock_guard lock(mutex);
  Receiver* r = find(id);
  if (r == nullptr) return false;
  r->config.faults.refuseOpen = refusal;
  return true;
}

bool Emulator::State::setLink(int id, bool up) {
  LogLines log;
  {
    std::lock_guard lock(mutex);
    Receiver* r = find(id);
    if (r == nullptr || shutdown_ || r->link == up) return false;
    changeLink(*r, up, log);
  }
  emit(log);
  return true;
}

// Compares the bus state before and after, so that leaving and entering run once for a real
// transition and not for a flag change that makes no difference outside.
void Emulator::State::changeBus(Receiver& r, bool plugged, bool restarting, LogLines& log) {
  const bool was = r.onBus();
  r.plugged = plugged;
  r.restarting = restarting;
  const bool now = r.onBus();
  if (was && !now) leaveBus(r, log);
  if (!was && now) enterBus(r, log);
}

void Emulator::State::enterBus(Receiver& r, LogLines& log) {
  bool told = false;
  for (std::size_t i = 0; i < r.config.interfaces.size(); ++i) {
    const std::string path = pathOf(r, i);
    if (logging_) log.push_back("receiver " + std::to_string(r.id) + ": interface " + path + " added");
    // The call stands left of the || on purpose: the other way round, the first watcher told would
    // short-circuit the notices for the remaining interfaces.
    told = notifyWatchers(Notice{true, path}) || told;
  }
  // The tool rescans a while after the notice, on a timer of its own: until it opens the receiver,
  // the arrival is on its way.
  if (told && watcher_ != nullptr && !r.arrivalHandedOver) {
    // The flag pairs each handedOver() with one takenUp(), however many interfaces the receiver
    // has.
    r.arrivalHandedOver = true;
    watcher_->handedOver();
  }
  r.enumerationsSinceArrival = 0;
}

// Safe to repeat, as the flag lets only the first call through. watcher_ needs no null check here
// because the flag is set only where a watcher exists.
void Emulator::State::arrivalTakenUp(Receiver& r) {
  if (!r.arrivalHandedOver) return;
  r.arrivalHandedOver = false;
  watcher_->takenUp();
}

void Emulator::State::leaveBus(Receiver& r, LogLines& log) {
  // Makes every handle and delayed answer from this stay on the bus stale. Plugging the receiver
  // in again does not revive them, because write() and the tasks of answer() compare the epoch.
  ++r.busEpoch;
  arrivalTakenUp(r);
  for (std::size_t i = 0; i < r.config.interfaces.size(); ++i) {
    for (const auto& weak : r.openQueues[i]) {
      if (auto queue = weak.lock()) queue->markGone();
    }
    // The readers still own their queues and learn of the removal from the gone mark; the receiver
    // just forgets them.
    r.openQueues[i].clear();
    const std::string path = pathOf(r, i);
    if (logging_) log.push_back("receiver " + std::to_string(r.id) + ": interface " + path + " removed");
    notifyWatchers(Notice{false, path});
  }
  // Power is gone: a transfer in progress and an image waiting for its finish command are lost;
  // what was stored stays readable through receivedImage(). A wedged endpoint starts afresh.
  r.takesNoReports = false;
  for (Transfer* t : {&r.dongle, &r.device}) {
    t->started = false;
    t->completed = false;
    t->packets.clear();
  }
}

// Watchers are held weakly, so one that goes away need not sign off; its entry is removed here.
// Returns whether a living watcher got the notice.
bool Emulator::State::notifyWatchers(const Notice& notice) {
  std::erase_if(watchers_, [](const std::weak_ptr<NoticeQueue>& w) { return w.expired(); });
  bool told = false;
  for (const auto& weak : watchers_) {
    if (auto queue = weak.lock()) {
      queue->push(notice);
      told = true;
    }
  }
  return told;
}

// Off the bus the new link state is only remembered; a notice goes out only when there is a bus to
// send it on.
void Emulator::State::changeLink(Receiver& r, bool up, LogLines& log) {
  if (r.link == up) return;
  r.link = up;
  if (logging_) log.push_back("receiver " + std::to_string(r.id) + ": trackball link " + (up ? "up" : "down"));
  if (r.onBus()) sendLinkNotice(r);
}

void Emulator::State::sendLinkNotice(Receiver& r) {
  const Message notice = status::linkNotice(r.link);
  for (std::size_t i = 0; i < r.config.interfaces.size(); ++i) {
    const InterfaceConfig& ic = r.config.interfaces[i];
    const int variant = variantOfUsagePage(ic.usagePage);
    // Interfaces whose usage page belongs to no protocol variant get no notice.
    if (!isProtocolVariant(variant)) continue;
    deliver(r, i, framing::buildInputReport(notice, variant, ic.inputLength, r.config.key));
  }
  // Counts one notice per link change, however many interfaces carried it.
  ++r.counters.notices;
}

// Every open handle of the interface gets its own copy, so one reader does not take reports from
// another. Closed handles are pruned first.
void Emulator::State::deliver(Receiver& r, std::size_t iface, std::span<const std::uint8_t> report) {
  auto& queues = r.openQueues[iface];
  std::erase_if(queues, [](const std::weak_ptr<InputQueue>& w) { return w.expired(); });
  for (const auto& weak : queues) {
    if (auto queue = weak.lock()) queue->push(report);
  }
}

// Frames the message for the interface's variant and sends it now or after the configured latency,
// with noise, a duplicate or a late copy if the faults ask for them. Returns the delay in ms, 0
// when the answer has already gone out.
int Emulator::State::answer(Receiver& r, std::size_t iface, const Message& message, LogLines& log) {
  const InterfaceConfig& ic = r.config.interfaces[iface];
  const int variant = variantOfUsagePage(ic.usagePage);
  const Faults& f = r.config.faults;
  const int delay = std::max(0, f.latencyMs);
  // Without latency each report is handed over as it is framed, in the state's one frame buffer;
  // a later delivery keeps copies of its reports until it runs.
  const bool atOnce = delay == 0;
  const bool reachesReaders = r.onBus();
  std::vector<std::vector<std::uint8_t>> reports;
  frameBuffer_.resize(static_cast<std::size_t>(std::max(0, ic.inputLength)));
  // Must run before frameBuffer_ is filled again: it either copies the frame for later or delivers
  // it at once.
  const auto send = [&] {
    if (!atOnce) {
      reports.push_back(frameBuffer_);
    } else if (reachesReaders) {
      deliver(r, iface, frameBuffer_);
    }
  };
  if (r.answerRandom.chance(f.unknownMessageProbability)) {
    // A few of the types no handler of the tool takes.
    static constexpr std::uint8_t kUnknownTypes[] = {0, 2, 3, 4, 5, 7, 8, 9, 10, 12, 17, 20, 25, 29};
    Message noise{};
    noise[0] = kUnknownTypes[r.answerRandom.below(static_cast<int>(std::size(kUnknownTypes)))];
    for (std::size_t i = 1; i < 20; ++i) noise[i] = static_cast<std::uint8_t>(r.answerRandom.next());
    framing::frameReport(noise, variant, frameBuffer_, r.config.key);
    send();
    if (logging_) log.push_back("  + message of unknown type " + std::to_string(noise[0]));
  }
  // Overwrites any noise frame, which send() has already passed on. From here on the buffer holds
  // the real answer, which the duplicate and the late copy use again.
  framing::frameReport(message, variant, frameBuffer_, r.config.key);
  send();
  ++r.counters.answers;
  if (r.answerRandom.chance(f.duplicateProbability)) {
    send();
    ++r.counters.answers;
    if (logging_) log.push_back("  + answer sent twice");
  }

  // The delayed tasks keep the id and the epoch rather than a reference, because the receiver may
  // be removed or replugged before they run.
  const int id = r.id;
  const std::uint64_t busEpoch = r.busEpoch;
  if (!atOnce) {
    post(delay, [this, id, iface, busEpoch, reports = std::move(reports)](LogLines&) {
      Receiver* target = find(id);
      // A receiver that was pulled out and plugged in again meanwhile has a new epoch, so the old
      // answer is lost, as it would be with the power gone.
      if (target == nullptr || target->busEpoch != busEpoch || !target->onBus()) return;
      for (const auto& one : reports) deliver(*target, iface, one);
    });
  }
  // This copy comes in addition to the normal answer. With a latency of 20 and a late delay of 300
  // it is due 320 ms after this call.
  if (r.answerRandom.chance(f.lateProbability)) {
    ++r.counters.answers;
    if (logging_) log.push_back("  + answer sent again " + std::to_string(f.lateDelayMs) + " ms later");
    // The answer is still in the frame buffer: the noise, if any, came before it.
    post(delay + std::max(0, f.lateDelayMs), [this, id, iface, busEpoch, report = frameBuffer_](LogLines&) {
      Receiver* target = find(id);
      if (target == nullptr || target->busEpoch != busEpoch || !target->onBus()) return;
      deliver(*target, iface, report);
    });
  }
  return delay;
}

void Emulator::State::shutdown() {
  // Stopped before the state mutex is taken: a running task may be waiting for that mutex, and
  // joining its thread while holding it would never end.
  scheduler_.stop();
  std::lock_guard lock(mutex);
  shutdown_ = true;
  for (auto& r : receivers) {
    for (auto& queues : r->openQueues) {
      for (const auto& weak : queues) {
        if (auto queue = weak.lock()) queue->markGone();
      }
      queues.clear();
    }
  }
  for (const auto& weak : watchers_) {
    if (auto queue = weak.lock()) queue->stop();
  }
  watchers_.clear();
  // Arrivals still pending are given back, so the watcher is not left waiting for a tool that can
  // no longer open them.
  for (auto& r : receivers) arrivalTakenUp(*r);
}

// Removes all receivers as if each had been pulled out. Watchers stay registered and hear of the
// removals, and the next receiver added gets id 0.
void Emulator::State::reset() {
  scheduler_.clear();
  LogLines log;
  {
    std::lock_guard lock(mutex);
    // Also disarms tasks that were running, or were posted after the clear() above, before the
    // mutex was taken.
    ++resets_;
    for (auto& r : receivers) {
      if (r->onBus()) leaveBus(*r, log);
    }
    receivers.clear();
  }
  emit(log);
}

// Puts the receiver back to the snapshot without its leaving the bus, so open handles go on
// working. That needs the same id and epoch: after a replug the snapshot no longer fits, and the
// call gives false. The snapshot is only copied from and can be used again.
bool Emulator::State::restore(int id, const Receiver& saved) {
  std::lock_guard lock(mutex);
  Receiver* r = find(id);
  if (shutdown_ || r == nullptr || saved.id != id || saved.busEpoch != r->busEpoch || !r->onBus() || !saved.onBus())
    return false;
  // Taken under the state lock, as post() takes it.
  scheduler_.clear();
  ++resets_;
  // The handles and the tool's view of the arrival are today's, not the snapshot's.
  auto queues = std::move(r->openQueues);
  const bool arrivalHandedOver = r->arrivalHandedOver;
  const int enumerationsSinceArrival = r->enumerationsSinceArrival;
  *r = saved;
  r->openQueues = std::move(queues);
  r->arrivalHandedOver = arrivalHandedOver;
  r->enumerationsSinceArrival = enumerationsSinceArrival;
  for (const auto& list : r->openQueues) {
    for (const auto& weak : list) {
      // Reports not yet read were sent after the snapshot and do not belong to the restored state.
      if (auto queue = weak.lock()) queue->clear();
    }
  }
  return true;
}

bool Emulator::State::setFaults(int id, const Faults& faults) {
  std::lock_guard lock(mutex);
  Receiver* r = find(id);
  if (r == nullptr) return false;
  const int flapMs = r->config.faults.linkFlapMs;  // its timer task runs on from addReceiver
  r->config.faults = faults;
  r->config.faults.linkFlapMs = flapMs;
  // Counts start again from 0, while the random streams continue where they are.
  r->armFaults();
  return true;
}

// ---------------------------------------------------------------------------------------------
// State: in-process back end

std::vector<hid::DeviceInfo> Emulator::State::enumerate() {
  std::lock_guard lock(mutex);
  std::vector<hid::DeviceInfo> list;
  if (shutdown_) return list;
  for (const auto& r : receivers) {
    if (!r->onBus()) continue;
    // Seen twice and not opened: the tool does not want it.
    if (r->arrivalHandedOver && ++r->enumerationsSinceArrival >= 2) arrivalTakenUp(*r);
    for (std::size_t i = 0; i < r->config.interfaces.size(); ++i) {
      const InterfaceConfig& ic = r->config.interfaces[i];
      hid::DeviceInfo info;
      info.path = pathOf(*r, i);
      info.vendorId = ic.vendorId.value_or(r->config.vendorId);
      info.productId = ic.productId.value_or(r->config.productId);
      info.hasProduct = ic.hasProduct;
      info.product = ic.hasProduct ? ic.product : std::string();
      info.usagePage = ic.usagePage;
      list.push_back(std::move(info));
    }
  }
  return list;
}

// Finds the interface by its path among the receivers on the bus. refusal is written only when the
// receiver is set to refuse; an unknown path gives nullopt and leaves it unchanged.
std::optional<Emulator::State::OpenResult> Emulator::State::open(const std::string& path, OpenFailure* refusal) {
  std::lock_guard lock(mutex);
  if (shutdown_) return std::nullopt;
  for (const auto& r : receivers) {
    if (!r->onBus()) continue;
    for (std::size_t i = 0; i < r->config.interfaces.size(); ++i) {
      if (pathOf(*r, i) != path) continue;
      // Even a refused open shows that the tool reacted to the arrival, so this comes before the
      // refusal check.
      arrivalTakenUp(*r);
      if (r->config.faults.refuseOpen != OpenFailure::none) {
        ++r->counters.opensRefused;
        if (refusal != nullptr) *refusal = r->config.faults.refuseOpen;
        return std::nullopt;
      }
      OpenResult result;
      result.queue = std::make_shared<InputQueue>(watcher_);
      result.receiverId = r->id;
      result.interfaceIndex = i;
      // Ties the handle to this stay on the bus; write() refuses it once the epoch has moved on.
      result.busEpoch = r->busEpoch;
      result.inputLength = r->config.interfaces[i].inputLength;
      result.outputLength = r->config.interfaces[i].outputLength;
      // Held weakly here: the queue lives as long as its handle, and deliver() drops the entry
      // afterwards.
      r->openQueues[i].push_back(result.queue);
      return result;
    }
  }
  return std::nullopt;
}

// Does not ask whether the receiver is on the bus, so a pulled-out one still answers. Both lengths
// stay untouched when the path is unknown.
bool Emulator::State::reportLengths(const std::string& path, std::uint16_t& inputLength, std::uint16_t& outputLength) {
  std::lock_guard lock(mutex);
  for (const auto& r : receivers) {
    for (std::size_t i = 0; i < r->config.interfaces.size(); ++i) {
      if (pathOf(*r, i) != path) continue;
      inputLength = static_cast<std::uint16_t>(r->config.interfaces[i].inputLength);
      outputLength = static_cast<std::uint16_t>(r->config.interfaces[i].outputLength);
      return true;
    }
  }
  return false;
}

std::shared_ptr<NoticeQueue> Emulator::State::watch() {
  auto queue = std::make_shared<NoticeQueue>(watcher_);
  std::lock_guard lock(mutex);
  if (shutdown_) {
    // After shutdown the caller gets a stopped queue rather than null, so its first pop() returns
    // false at once.
    queue->stop();
    return queue;
  }
  watchers_.push_back(queue);
  // A tool that starts watching scans soon after: what is on the bus arrives for it then.
  for (auto& r : receivers) {
    // An arrival already pending is skipped, since a second handedOver() would have no matching
    // takenUp().
    if (!r->onBus() || r->arrivalHandedOver || watcher_ == nullptr) continue;
    r->arrivalHandedOver = true;
    r->enumerationsSinceArrival = 0;
    watcher_->handedOver();
  }
  return queue;
}

// Returns the padded length on success and -1 on failure. error stays 0 except when the endpoint
// takes no reports.
int Emulator::State::write(const OpenResult& handle, const std::uint8_t* data, std::size_t length, int* error) {
  *error = 0;
  if (data == nullptr || length == 0) return -1;
  // A short report reaches the receiver padded with zeros to the interface's output length.
  const std::size_t padded = std::max(length, static_cast<std::size_t>(std::max(0, handle.outputLength)));
  LogLines log;
  bool accepted = false;
  {
    std::lock_guard lock(mutex);
    Receiver* r = find(handle.receiverId);
    // A handle from before a replug fails here because its epoch is old, even though its receiver
    // is back on the bus.
    if (shutdown_ || r == nullptr || r->busEpoch != handle.busEpoch || !r->onBus() || handle.queue->gone()) {
      return -1;
    }
    // An interface with numbered reports takes only its own report ID, one without only 0; any
    // other write fails, as the kernel's would for a report the interface does not have.
    if (r->takesNoReports) {
      ++r->counters.notTaken;
      *error = takesNoReportsError();
      return -1;
    }
    const int variant = variantOfUsagePage(r->config.interfaces[handle.interfaceIndex].usagePage);
    const std::uint8_t reportId = variantRules(variant).reportId;
    accepted = data[0] == reportId;
    if (accepted) {
      std::span<const std::uint8_t> report(data, length);
      if (padded > length) {
        // Padded in the state's buffer, kept from write to write (the lock is held).
        padBuffer_.assign(data, data + length);
        padBuffer_.resize(padded, 0);
        // The span now refers to the shared buffer, so it holds only until the next padded write.
        report = padBuffer_;
      }
      handleOutput(*r, handle.interfaceIndex, report, log);
      // This very report wedged it.
      if (r->takesNoReports) {
        ++r->counters.notTaken;
        *error = takesNoReportsError();
        accepted = false;
      }
    } else {
      ++r->counters.badReportId;
      if (logging_) log.push_back("receiver " + std::to_string(r->id) + ": write with wrong report ID refused");
    }
  }
  emit(log);
  return accepted ? static_cast<int>(padded) : -1;
}

// ---------------------------------------------------------------------------------------------
// Emulator

Emulator::Emulator(Clock& clock, HandOverWatcher* watcher) : state_(std::make_shared<State>(clock, watcher)) {}

// The state is shared and may outlive this object, so its thread and its waiting readers are ended
// explicitly here.
Emulator::~Emulator() { state_->shutdown(); }

int Emulator::addReceiver(const ReceiverConfig& config) { return state_->addReceiver(config); }
void Emulator::reset() { state_->reset(); }

// Copies the whole receiver under the mutex, so later changes do not reach the snapshot. Gives
// nullopt for an unknown id or a receiver off the bus, which restore() would refuse anyway.
std::optional<ReceiverSnapshot> Emulator::snapshot(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  if (r == nullptr || !r->onBus()) return std::nullopt;
  auto copy = std::make_shared<Receiver>(*r);
  // The snapshot keeps one empty list per interface: handles belong to the live receiver, and
  // restore() puts the current ones back.
  copy->openQueues.assign(copy->openQueues.size(), {});
  ReceiverSnapshot snapshot;
  snapshot.receiver_ = std::move(copy);
  return snapshot;
}

// An empty snapshot is refused instead of being dereferenced.
bool Emulator::restore(int id, const ReceiverSnapshot& snapshot) {
  return snapshot.receiver_ != nullptr && state_->restore(id, *snapshot.receiver_);
}

bool Emulator::setFaults(int id, const Faults& faults) { return state_->setFaults(id, faults); }
bool Emulator::unplug(int id) { return state_->setPlugged(id, false); }
bool Emulator::plug(int id) { return state_->setPlugged(id, true); }
bool Emulator::setLink(int id, bool up) { return state_->setLink(id, up); }

bool Emulator::setOpenRefusal(int id, OpenFailure refusal) { return state_->setOpenRefusal(id, refusal); }
void Emulator::setLogger(std::function<void(const std::string&)> logger) { state_->setLogger(std::move(logger)); }

// Reports presence on the bus, which also depends on the restarting flag, not on the plugged flag
// alone.
bool Emulator::pluggedIn(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  return r != nullptr && r->onBus();
}

bool Emulator::linkUp(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  return r != nullptr && r->link;
}

// Returns a copy taken under the mutex; an unknown id gives an empty image.
std::vector<std::uint8_t> Emulator::receivedImage(int id, FirmwareTarget target) const {
  std::lock_guard lock(state_->mutex);
  Receiver* r = state_->find(id);
  if (r == nullptr) return {};
  return r->transfer(target).storedImage();
}

TransferState Emulator::transfer(int id, FirmwareTarget target) const {
  std::lock_guard lock(state_->mutex);
  Receiver* r = state_->find(id);
  if (r == nullptr) return {};
  // Copies only the TransferState part, so the caller gets a snapshot that later packets do not
  // change.
  return static_cast<const TransferState&>(r->transfer(target));
}

// An unknown id gives a block of zeros, not an error; the getters below likewise return default
// values.
VersionBlock Emulator::dongleVersion(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  return r != nullptr ? r->dongleVersion : VersionBlock{};
}

VersionBlock Emulator::deviceVersion(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  return r != nullptr ? r->deviceVersion : VersionBlock{};
}

Counters Emulator::counters(int id) const {
  std::lock_guard lock(state_->mutex);
  const Receiver* r = state_->find(id);
  return r != nullptr ? r->counters : Counters{};
}

int Emulator::receiverCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->receivers.size());
}

}  // namespace orbitrack::emu
