/*
 * Lets a test play the host's side of the protocol by hand. A Link turns messages into reports for
 * one open interface and input reports back into messages; ask() couples the two by waiting for an
 * answer of the request's own type. An Uploader drives an upgrade over a borrowed Link and needs
 * its steps in order: start, then packets, check and commit for each block, then end and verdict.
 * The steps can also be called singly, so that a test can leave one out or falsify it. Notices
 * come separately, through a thread that a NoticeRecorder owns.
 */
#pragma once
// A tiny hand-written client of the emulated receiver for its tests: frames requests as the tool
// does, deciphers answers, collects hotplug notices, and runs an upgrade transfer step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "emulator/emulator.h"
#include "protocol/report_framing.h"
#include "support/wait.h"
#include "transport/notice_source.h"

namespace orbitrack::emu::testing {

// Bytes not given stay zero. The list must not be longer than a Message, since the index is not
// checked.
inline Message makeMessage(std::initializer_list<std::uint8_t> bytes) {
  Message m{};
  std::size_t i = 0;
  for (std::uint8_t b : bytes) m[i++] = b;
  return m;
}

// Each byte is widened before its shift, so that a top byte of 0x80 or more does not run into the
// sign of an int. The bytes F4 01 00 00 read as 500.
inline std::uint32_t le32(const Message& m, std::size_t at) {
  return static_cast<std::uint32_t>(m[at]) | (static_cast<std::uint32_t>(m[at + 1]) << 8) |
         (static_cast<std::uint32_t>(m[at + 2]) << 16) | (static_cast<std::uint32_t>(m[at + 3]) << 24);
}
// Lowest byte first, the inverse of le32(): 2500 (0x9C4) is stored as C4 09 00 00.
inline void putLe32(Message& m, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A plain sum of bytes, modulo 2^32. It does not depend on their order, and a full block reaches
// at most 1024 * 255 = 261120.
inline std::uint32_t byteSum(const std::uint8_t* data, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += data[i];
  return sum;
}

// Polls a condition until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 3000) {
  return orbitrack::testing::waitUntil(condition, timeoutMs);
}

// Must match the emulator's own spelling of its paths: mi 1 of receiver 0 ends in
// "&mi_01&col01#0".
inline std::string receiverPath(int mi, int receiver, std::uint16_t vid = settings::kVendorId,
                                std::uint16_t pid = settings::kProductId) {
  char text[96];
  std::snprintf(text, sizeof text, "emu:vid_%04x&pid_%04x&mi_%02d&col01#%d", vid, pid, mi, receiver);
  return text;
}

// One open interface, talking as the tool does.
class Link {
 public:
  // A path that cannot be opened leaves device_ null, so check open() before anything else: the
  // other calls use the device without looking.
  Link(hid::Backend& backend, const std::string& path, int variant, TeaKey key = settings::kReportKey)
      : device_(backend.openPath(path).device), variant_(variant), key_(key) {}

  [[nodiscard]] bool open() const { return device_ != nullptr; }
  hid::Device& device() { return *device_; }

  [[nodiscard]] bool send(const Message& m) {
    const auto report = framing::buildOutputReport(m, variant_, device_->outputReportLength(), key_);
    // Only a write of the whole report counts as sent; a short or failed one gives false.
    return device_->write(report.data(), report.size()) == device_->outputReportLength();
  }

  // The next message, or nothing on time-out; lastRead() tells a time-out (0) from a failure (-1).
  std::optional<Message> next(int timeoutMs = 2000) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(device_->inputReportLength()), 0);
    lastRead_ = device_->read(buffer.data(), buffer.size(), timeoutMs);
    if (lastRead_ <= 0) return std::nullopt;
    // The report is opened inside the buffer itself, and the offset tells where the message begins
    // in it.
    const std::size_t offset = framing::openInputBuffer(buffer.data(), buffer.size(), variant_, key_);
    Message m{};
    for (std::size_t i = 0; i < m.size() && offset + i < buffer.size(); ++i) m[i] = buffer[offset + i];
    return m;
  }
  [[nodiscard]] int lastRead() const { return lastRead_; }

  // Reads until a message of `type` whose byte 1 is `byte1` (any when negative) arrives.
  std::optional<Message> await(int type, int byte1 = -1, int timeoutMs = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      // The time left is worked out afresh for each read, so a stream of unrelated messages cannot
      // stretch the wait beyond timeoutMs.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto m = next(static_cast<int>(left));
      if (!m) {
        // A failed read ends the wait at once, while a read that merely timed out goes round again
        // and meets the deadline check.
        if (lastRead_ < 0) return std::nullopt;
        continue;
      }
      // The type is in the low five bits of byte 0. Messages that do not match are dropped, not
      // kept for a later call.
      if (((*m)[0] & 0x1F) == type && (byte1 < 0 || (*m)[1] == byte1)) return m;
    }
  }

  // Answers carry the type of their request, so byte1 is what tells the steps of one channel
  // apart. A matching message that was already waiting is taken as the answer.
  std::optional<Message> ask(const Message& request, int byte1 = -1, int timeoutMs = 2000) {
    if (!send(request)) return std::nullopt;
    return await(request[0] & 0x1F, byte1, timeoutMs);
  }

 private:
  std::unique_ptr<hid::Device> device_;
  int variant_;
  TeaKey key_;
  int lastRead_ = 0;
};

// Standard requests.
inline const Message kDongleVersionQuery = makeMessage({0x06, 0x02, 0x03, 0x01});
inline const Message kLinkStateQuery = makeMessage({0x06, 0x03, 0x0A, 0x01});
inline const Message kDeviceVersionQuery = makeMessage({0x01, 0x04, 0x04, 0x01});
inline const Message kDevicePreamble = makeMessage({0x01, 0x01, 0x0D, 0x00});
inline const Message kDongleFinish = makeMessage({0x06, 0x01, 0x26, 0x00, 0xF4, 0x01});
inline const Message kDeviceFinish = makeMessage({0x01, 0x01, 0x0C, 0x00, 0xF4, 0x01});

// Collects hotplug notices on a thread of its own.
class NoticeRecorder final : public NoticeSink {
 public:
  explicit NoticeRecorder(hid::Backend& backend) : source_(backend.createNoticeSource()) {
    // Started in the constructor's body, when the mutex, the list and the source that the thread
    // uses already exist.
    thread_ = std::thread([this] { source_->run(*this); });
  }
  ~NoticeRecorder() override {
    // run() has to be told to return before the join, which would otherwise wait forever.
    source_->stop();
    thread_.join();
  }

  void onInterfaceAdded(std::string path) override { record(true, std::move(path)); }
  void onInterfaceRemoved(std::string path) override { record(false, std::move(path)); }

  // Waits until `count` notices have come; returns them all.
  std::vector<std::pair<bool, std::string>> waitFor(std::size_t count, int timeoutMs = 3000) {
    std::unique_lock lock(mutex_);
    // A time-out is not reported: the list then simply holds fewer than `count` notices, so the
    // caller must check its size.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return notices_.size() >= count; });
    return notices_;
  }
  std::vector<std::pair<bool, std::string>> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  void record(bool added, std::string path) {
    {
      std::lock_guard lock(mutex_);
      notices_.emplace_back(added, std::move(path));
    }
    // Notified after the lock is released, so that a woken waiter can take the mutex straight
    // away.
    cv_.notify_all();
  }

  std::unique_ptr<NoticeSource> source_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, std::string>> notices_;
  std::thread thread_;
};

// Runs an upgrade transfer over one channel the way the tool does, one step per call.
class Uploader {
 public:
  // Keeps a reference to the link, which must outlive the uploader. Types 30 and 31 both fit the
  // five bits that await() compares.
  Uploader(Link& link, FirmwareTarget target, int variant, std::vector<std::uint8_t> body)
      : link_(link), type_(target == kTargetDongle ? 30 : 31), variant_(variant), body_(std::move(body)) {}

  [[nodiscard]] int packetSize() const { return variant_ == 1 ? 15 : 32; }
  // Rounds up: 2500 bytes give (2500 + 1023) / 1024 = 3 blocks, and an empty body gives none.
  [[nodiscard]] int blocks() const { return static_cast<int>((body_.size() + 1023) / 1024); }
  // `block` must be below blocks(), or the unsigned subtraction wraps. The last of the three
  // blocks of 2500 bytes has 2500 - 2048 = 452.
  [[nodiscard]] int blockLength(int block) const {
    return static_cast<int>(std::min<std::size_t>(1024, body_.size() - static_cast<std::size_t>(block) * 1024));
  }
  // Rounds up as well: 452 bytes take 31 packets of 15 or 15 packets of 32, and a full block takes
  // 69 or 32.
  [[nodiscard]] int packetCount(int block) const { return (blockLength(block) + packetSize() - 1) / packetSize(); }
  [[nodiscard]] std::uint32_t blockSum(int block) const {
    return byteSum(body_.data() + static_cast<std::size_t>(block) * 1024, static_cast<std::size_t>(blockLength(block)));
  }
  [[nodiscard]] std::uint32_t totalSum() const { return byteSum(body_.data(), body_.size()); }
  // Where the target's block sum sits in a BlockStatus.
  [[nodiscard]] std::size_t sumOffset() const { return variant_ == 1 ? 12 : 6; }

  std::optional<Message> start(int a = 2, int b = 0, int c = 7) {
    Message m = makeMessage({type_, 0x01});
    // The body's size goes into bytes 8 to 11; the target's answer has 1 in byte 1.
    putLe32(m, 8, static_cast<std::uint32_t>(body_.size()));
    m[12] = static_cast<std::uint8_t>(a);
    m[13] = static_cast<std::uint8_t>(b);
    m[14] = static_cast<std::uint8_t>(c);
    return link_.ask(m, 1);
  }

  // `index` counts from the start of the block. lengthDelta changes only the length the packet
  // claims, not the data copied, so a test can send a false length.
  [[nodiscard]] Message packet(int block, int index, int lengthDelta = 0) const {
    const int start = index * packetSize();
    // The last packet may be short: in a block of 452 bytes, packet 14 of 32 bytes starts at 448
    // and carries 4.
    const int length = std::max(0, std::min(packetSize(), blockLength(block) - start));
    Message m = makeMessage({type_, 0x02, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                             static_cast<std::uint8_t>(length + lengthDelta)});
    const std::uint8_t* data = body_.data() + static_cast<std::size_t>(block) * 1024 + static_cast<std::size_t>(start);
    std::copy(data, data + length, m.begin() + 5);
    return m;
  }
  [[nodiscard]] bool sendPacket(int block, int index) { return link_.send(packet(block, index)); }
  // Packets are not answered one by one; whatever got lost shows up in the status that check()
  // fetches.
  [[nodiscard]] bool sendBlock(int block) {
    for (int i = 0; i < packetCount(block); ++i) {
      if (!sendPacket(block, i)) return false;
    }
    return true;
  }

  std::optional<Message> check(int block) {
    Message m = makeMessage({type_, 0x03});
    // The request carries the block's expected sum but not its number.
    putLe32(m, 6, blockSum(block));
    return link_.ask(m, 3);
  }
  // A `count` of zero or more replaces the true packet count, so that a test can commit with a
  // wrong one.
  std::optional<Message> commit(int block, int count = -1) {
    const int packets = count < 0 ? packetCount(block) : count;
    Message m = makeMessage({type_, 0x04, static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(block >> 8),
                             static_cast<std::uint8_t>(packets), 0x01});
    return link_.ask(m, 5);
  }
  std::optional<Message> end() { return link_.ask(makeMessage({type_, 0x06}), 6); }
  std::optional<Message> verdict(bool good) {
    return link_.ask(makeMessage({type_, 0x07, static_cast<std::uint8_t>(good ? 1 : 0)}), 8);
  }

  // One bit for each packet from byte 2 on, lowest bit first: packet 10 is bit 2 of byte 3. 32
  // packets fill bytes 2 to 5 and 69 reach into byte 10, in both variants ahead of the sum.
  [[nodiscard]] static bool received(const Message& status, int index) {
    return (status[2 + static_cast<std::size_t>(index) / 8] >> (index % 8)) & 1;
  }

  // Sends block `block` until the target holds all of it with the right sum, as the tool's
  // retransmission does; then commits it. Returns the CommitAck.
  std::optional<Message> transferBlock(int block, int maxRounds = 20) {
    if (!sendBlock(block)) return std::nullopt;
    for (int round = 0; round < maxRounds; ++round) {
      const auto status = check(block);
      if (!status) return std::nullopt;
      bool missing = false;
      for (int i = 0; i < packetCount(block); ++i) {
        if (!received(*status, i)) {
          missing = true;
          if (!sendPacket(block, i)) return std::nullopt;
        }
      }
      // This status is older than the packets just repeated, so its sum says nothing about them;
      // ask again first.
      if (missing) continue;
      // Everything arrived but the sum differs. The status cannot tell which packet was damaged,
      // so the whole block is sent again.
      if (le32(*status, sumOffset()) != blockSum(block)) {
        if (!sendBlock(block)) return std::nullopt;
        continue;
      }
      return commit(block);
    }
    // Still incomplete after maxRounds checks: the block is left uncommitted.
    return std::nullopt;
  }

  // The start and block 0; true when both were answered and the commit accepted.
  [[nodiscard]] bool startWithFirstBlock() {
    if (!start()) return false;
    const auto ack = transferBlock(0);
    return ack && (*ack)[2] == 1;
  }

  // The whole transfer; true when every step was answered and every commit accepted.
  [[nodiscard]] bool run(bool goodVerdict = true, int a = 2, int b = 0, int c = 7) {
    if (!start(a, b, c)) return false;
    // Blocks go strictly in order, and a refused or unanswered commit ends the run with no end or
    // verdict sent.
    for (int block = 0; block < blocks(); ++block) {
      const auto ack = transferBlock(block);
      if (!ack || (*ack)[2] == 0) return false;
    }
    const auto total = end();
    if (!total) return false;
    // Only stored here, not compared: the caller checks imageTotal() against totalSum(). It stays
    // zero until the end request has been answered.
    imageTotal_ = le32(*total, 2);
    return verdict(goodVerdict).has_value();
  }
  [[nodiscard]] std::uint32_t imageTotal() const { return imageTotal_; }

 private:
  Link& link_;
  std::uint8_t type_;
  int variant_;
  std::vector<std::uint8_t> body_;
  std::uint32_t imageTotal_ = 0;
};

}  // namespace orbitrack::emu::testing
