/*
 * Drives the terminal session registry with in-memory processes and checks what its callers see:
 * one start per key, blocking reads by offset, writes in order, and how sessions end. A test keeps
 * a shared_ptr to a FakeState while the registry owns the FakeProcess built on it, so the test can
 * feed output, hold writes and count closes from outside. The state's mutex and condition variable
 * serve both sides. Tests about waiting run the call on another thread, publish that thread's id
 * just before the call, and go on only once the kernel shows the thread asleep.
 */
#include "launcher/terminalsession/sessions.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"

namespace wl::terminalsession {
namespace {

using namespace std::chrono_literals;

// The kernel's thread id, not std::thread::id, because IsBlocked looks the thread up under
// /proc/self/task by this number.
pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// What a fake terminal does, shared with the test after the registry took the
// process.
struct FakeState {
  // Taken by the methods here and in FakeProcess. Tests set fields such as flood or hold_writes
  // without it before Open, while no other thread has the state yet.
  std::mutex mu;
  // Shared by the process reader, held writes and waiting tests, so changes use notify_all: waking
  // a single waiter could pick one whose condition is still false.
  std::condition_variable cv;
  // Emitted bytes the process has not handed out yet; Emit adds at the back and Read takes from
  // the front.
  std::deque<char> pending;
  bool finished = false;  // EndOfFile after the pending bytes
  bool flood = false;     // endless output
  // With flood: the byte at each offset is Pattern(offset), and produced
  // counts the bytes handed out.
  bool pattern = false;
  // Advances only when pattern is set too; a plain flood leaves it at 0.
  int64_t produced = 0;
  // Stays 0 until the first Read; no real thread has that id, so 0 can mean "not yet".
  pid_t reader_tid = 0;  // the thread that reads the process
  // Counts each Close call. Above 0, reads report the end and writes fail.
  int closes = 0;
  std::string written;
  std::vector<std::pair<int, int>> sizes;
  // While set, a write waits (until cleared or closed); writing counts the
  // writes inside the process at once, most_writing the most ever.
  bool hold_writes = false;
  int writing = 0;
  int most_writing = 0;
  // Returned by the first Close only; a default Error means success.
  base::Error close_error;
  base::Error write_error;
  base::Error resize_error;

  // Works before Open as well: the bytes wait in pending until a process built on this state is
  // read.
  void Emit(std::string_view bytes) {
    std::lock_guard<std::mutex> g(mu);
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    cv.notify_all();
  }
  void Finish() {
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    cv.notify_all();
  }
  int Closes() {
    std::lock_guard<std::mutex> g(mu);
    return closes;
  }
  void ReleaseWrites() {
    std::lock_guard<std::mutex> g(mu);
    hold_writes = false;
    cv.notify_all();
  }
  // Needs hold_writes to be set. Otherwise a write raises and lowers the count under one hold of
  // the lock, and no waiter ever sees it.
  void WaitForWriting(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return writing >= n; });
  }
  int64_t Produced() {
    std::lock_guard<std::mutex> g(mu);
    return produced;
  }
  void WaitForProduced(int64_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return produced >= n; });
  }
  // Waits for the first Read, so it returns only after the registry has begun to read the process.
  pid_t ReaderTid() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reader_tid != 0; });
    return reader_tid;
  }
};

// The first term alone repeats every 256 offsets, so the second adds one for every 65521. Offsets
// 0 and 262144 are a whole kept size apart, yet give 0 and 4, so stale bytes from one lap earlier
// show up as wrong.
char Pattern(int64_t offset) { return static_cast<char>((offset * 131 + offset / 65521) & 0xff); }

// FNV-1a over a stream of chunks.
class Digest {
 public:
  // The result depends on the order of the bytes but not on how they were cut into chunks. Taking
  // them as unsigned char keeps values above 127 from being sign-extended into the upper bits of
  // the hash.
  void Add(std::string_view bytes) {
    for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 1099511628211ull;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

// The registry destroys this object when it likes; the shared state lives on for the test's
// checks.
class FakeProcess final : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

  // Notifying before the count goes up loses nothing: woken threads need the mutex, which is held
  // until closes has its new value.
  base::Error Close() override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->cv.notify_all();
    return ++s_->closes == 1 ? s_->close_error : base::Error();
  }
  // Blocks until there are bytes, Finish or Close, except with flood, which always has output. An
  // end is reported as zero bytes with EndOfFile.
  IoResult Read(std::span<char> buffer) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->reader_tid == 0) s_->reader_tid = ThisThread();
    if (s_->flood) {
      // A flood never waits, so this check on every call is the only way its reader learns of a
      // close.
      if (s_->closes > 0) return {0, EndOfFile()};
      if (s_->pattern) {
        for (char& c : buffer) c = Pattern(s_->produced++);
        // Wakes WaitForProduced, which may be waiting for this count.
        s_->cv.notify_all();
      } else {
        std::memset(buffer.data(), 'f', buffer.size());
      }
      return {buffer.size(), base::Error()};
    }
    s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->finished || s_->closes > 0; });
    // A close wins over bytes still pending, which are then never delivered; Finish alone lets
    // them out first.
    if (s_->closes > 0 || s_->pending.empty()) return {0, EndOfFile()};
    size_t n = std::min(buffer.size(), s_->pending.size());
    std::copy_n(s_->pending.begin(), n, buffer.begin());
    s_->pending.erase(s_->pending.begin(), s_->pending.begin() + static_cast<ptrdiff_t>(n));
    return {n, base::Error()};
  }
  base::Error Resize(int columns, int rows) override {
    std::lock_guard<std::mutex> g(s_->mu);
    // Recorded even when resize_error is returned, so sizes lists the calls that got past the
    // registry's own checks.
    s_->sizes.emplace_back(columns, rows);
    return s_->resize_error;
  }
  IoResult Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    // Counted before the wait below, which gives up the mutex. A second write let in meanwhile
    // would raise the count to 2, and most_writing keeps that after both have left.
    s_->most_writing = std::max(s_->most_writing, ++s_->writing);
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold_writes || s_->closes > 0; });
    --s_->writing;
    // Checked before the append, so a held write that a close sets free leaves no trace in
    // written.
    if (s_->closes > 0) return {0, base::New("write: file already closed")};
    s_->written.append(bytes);
    // The bytes count as written even when write_error is set, so a test sees both the delivery
    // and the error.
    return {bytes.size(), s_->write_error};
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Each run of the returned function builds a new process on the same state. A state that was
// closed before gives a process that is at its end from the first read.
Sessions::StartFunc StartFake(std::shared_ptr<FakeState> s) {
  return [s]() -> base::Result<std::unique_ptr<Process>> { return std::make_unique<FakeProcess>(s); };
}

// Waits until the thread sleeps in the kernel: the registry call it made is
// then waiting on a lock or a signal.
bool IsBlocked(pid_t tid) {
  // A thread that has exited has no such file; the string is then empty and the answer is false.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may contain spaces or a parenthesis itself, so the
  // state letter is looked for after the last one. In "12 (a) b) S 1" that is the S two places on,
  // an interruptible sleep.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// Has no time limit. The thread should publish its id as the last thing before the call under
// test, or an earlier sleep could be taken for the awaited one.
void WaitUntilBlocked(pid_t tid) {
  while (!IsBlocked(tid)) std::this_thread::yield();
}

// Reads until the session has ended.
Output ReadToEnd(Sessions& sessions, const std::string& id) {
  // Each answer's next becomes the offset of the following read, so no byte is taken twice.
  Output all;
  for (;;) {
    base::Result<Output> out = sessions.Read(base::Context::Background(), id, all.next);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    if (!out) return all;
    // Added before looking at ended, because one answer can carry the last bytes and the end
    // together.
    all.data += out->data;
    all.next = out->next;
    if (out->ended) {
      all.ended = true;
      return all;
    }
  }
}

// The second number in statm is the resident set in pages, hence the multiplication.
long ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The second Open has to join the start already running and share its outcome, be it the id or the
// error.
TEST(SessionsTest, ConcurrentOpensOfOneKeyRunOneStart) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "start fails" : "start succeeds");
    Sessions sessions(kLauncherKeep);
    auto fake = std::make_shared<FakeState>();
    base::Error start_error = base::New("docker: not found");
    std::atomic<int> starts = 0;
    std::promise<void> release;
    // Shared, so that a wrongly run second start would also wait here and be counted instead of
    // throwing.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto start = [&]() -> base::Result<std::unique_ptr<Process>> {
      // A promise can be set only once; the guard lets an unwanted second start show up as a count
      // of 2, not as an exception.
      if (++starts == 1) entered.set_value();
      released.wait();
      if (fails) return base::Fail(start_error);
      return std::make_unique<FakeProcess>(fake);
    };
    auto first = std::async(std::launch::async, [&] { return sessions.Open("local", start); });
    // The first Open is now inside start, so the next one is certain to come second.
    entered.get_future().wait();
    std::atomic<pid_t> second_tid = 0;
    auto second = std::async(std::launch::async, [&] {
      second_tid = ThisThread();
      return sessions.Open("local", start);
    });
    while (second_tid == 0) std::this_thread::yield();
    // Releasing earlier could let the second Open arrive after a failed start was over, when it
    // may rightly run a start of its own.
    WaitUntilBlocked(second_tid);
    release.set_value();
    base::Result<std::string> a = first.get();
    base::Result<std::string> b = second.get();
    EXPECT_EQ(starts, 1);
    if (fails) {
      ASSERT_FALSE(a.has_value());
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(a.error(), start_error);
      EXPECT_EQ(b.error(), start_error);
    } else {
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(*a, *b);
      // 26 characters of 5 bits each, from the base32 alphabet tested below.
      EXPECT_EQ(a->size(), 26u);
      EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *a;
    }
  }
}

// A key leads to its live session only, while an id keeps leading to its own session, ended or
// not, until End.
TEST(SessionsTest, OpenAfterTheTerminalEndedStartsANewOne) {
  Sessions sessions(kLauncherKeep);
  auto first = std::make_shared<FakeState>();
  auto second = std::make_shared<FakeState>();
  base::Result<std::string> id1 = sessions.Open("remote:7", StartFake(first));
  ASSERT_TRUE(id1.has_value());
  EXPECT_EQ(sessions.Open("remote:7", StartFake(second)), id1) << "a live session is reattached";
  first->Emit("bye");
  first->Finish();
  // Also a barrier: the registry has seen the end once this returns, so the next Open can't
  // reattach to the old session.
  EXPECT_EQ(ReadToEnd(sessions, *id1).data, "bye");

  base::Result<std::string> id2 = sessions.Open("remote:7", StartFake(second));
  ASSERT_TRUE(id2.has_value());
  EXPECT_NE(*id2, *id1);
  second->Emit("hi");
  base::Result<Output> out = sessions.Read(base::Context::Background(), *id2, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data, "hi");
  // The ended session stays readable under its own id until it is ended.
  out = sessions.Read(base::Context::Background(), *id1, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data, "bye");
  EXPECT_TRUE(out->ended);
  // An Error is true when it holds an error, so EXPECT_FALSE here means that End succeeded.
  EXPECT_FALSE(sessions.End(*id1));
  // If End dropped whatever the key now points to, this Open would start a process and answer a
  // third id.
  EXPECT_EQ(sessions.Open("remote:7", StartFake(first)), id2) << "ending the old id leaves the new session";
}

// With 300000 bytes written and 262144 kept, the oldest byte still held is at offset 37856.
TEST(SessionsTest, KeepsTheLastBytesAndClampsOffsets) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  std::string all;
  // Neighbouring bytes always differ, so an answer that starts one byte off does not compare
  // equal.
  for (int i = 0; i < 300000; ++i) all.push_back(static_cast<char>(i * 7 % 256));
  fake->Emit(all);
  fake->Finish();
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  // Waits until the registry has taken in everything; from here on the answers depend on the
  // offset alone.
  ReadToEnd(sessions, *id);

  // Offsets below 37856, negative ones included, are raised to it: 37855 answers from 37856.
  // Offsets past the end are lowered to it, so 999999 gives no data and next 300000.
  struct Case {
    int64_t since;
    size_t from;  // index into all of the first byte answered
  } cases[] = {
      {0, 300000 - 262144}, {-5, 300000 - 262144},        {37855, 37856}, {37856, 37856}, {299000, 299000},
      {300000, 300000},     {999999, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    base::Result<Output> out = sessions.Read(base::Context::Background(), *id, c.since);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->next, 300000);
    EXPECT_TRUE(out->ended);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not up to 262144 raw bytes.
    EXPECT_TRUE(out->data == all.substr(c.from)) << out->data.size() << " bytes";
  }
}

// Offset 2 is the end after "ab", so the second read has nothing to answer and must sleep until
// Emit.
TEST(SessionsTest, ReadWaitsForOutputAndWakesAtOnce) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  fake->Emit("ab");
  ASSERT_EQ(sessions.Read(base::Context::Background(), *id, 0)->data, "ab");

  // A poll at the end waits; new output wakes it.
  base::ScopedContext limit = base::WithTimeout(base::Context::Background(), 20s);
  std::atomic<pid_t> tid = 0;
  std::chrono::steady_clock::time_point answered;
  auto reader = std::async(std::launch::async, [&] {
    tid = ThisThread();
    // The 20 second limit on this context makes a missed wake fail the test instead of hanging it.
    base::Result<Output> out = sessions.Read(limit.ctx(), *id, 2);
    // Taken on the reading thread, so the time the test needs to collect the future does not
    // count.
    answered = std::chrono::steady_clock::now();
    return out;
  });
  while (tid == 0) std::this_thread::yield();
  WaitUntilBlocked(tid);
  auto emitted = std::chrono::steady_clock::now();
  fake->Emit("c\xff");
  base::Result<Output> out = reader.get();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data, "c\xff");
  EXPECT_EQ(out->next, 4);
  EXPECT_FALSE(out->ended);
  // Tight enough to fail an implementation that looks for output only at long intervals.
  EXPECT_LT(answered - emitted, 50ms);
}

// Cancelling is not an error for a read: the caller gets an empty answer with an offset to go on
// from.
TEST(SessionsTest, CancelledReadAnswersEmptyAtOnce) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  fake->Emit("abc");
  ASSERT_EQ(sessions.Read(base::Context::Background(), *id, 0)->next, 3);

  base::ScopedContext call = base::WithCancel(base::Context::Background());
  std::atomic<pid_t> tid = 0;
  auto reader = std::async(std::launch::async, [&] {
    tid = ThisThread();
    // Offset 100 lies past the end at 3. The read still waits, and its answer names 3, not 100.
    return sessions.Read(call.ctx(), *id, 100);
  });
  while (tid == 0) std::this_thread::yield();
  WaitUntilBlocked(tid);
  call.Cancel();
  // Bounds the wait, so a cancel that goes unnoticed is reported as a failure here.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  base::Result<Output> out = reader.get();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->data, "");
  EXPECT_EQ(out->next, 3);
  EXPECT_FALSE(out->ended);
  // Empty data is written as null, not as an empty string.
  EXPECT_EQ(base::Dump(base::OrderedJson(*out)), R"({"data":null,"next":3,"ended":false})");
}

// Unlike a process that finishes by itself, End removes the session, so its readers get an error
// and not a last answer with ended set.
TEST(SessionsTest, EndWakesEveryWaitingReader) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  base::Result<std::string> id = sessions.Open("remote-host:1", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  std::vector<std::future<base::Result<Output>>> readers;
  for (int i = 0; i < 2; ++i) {
    // Lives for one round and is captured by reference; the loop below leaves the round only after
    // the thread has stored its id.
    std::atomic<pid_t> tid = 0;
    readers.push_back(std::async(std::launch::async, [&] {
      tid = ThisThread();
      return sessions.Read(base::Context::Background(), *id, 0);
    }));
    while (tid == 0) std::this_thread::yield();
    WaitUntilBlocked(tid);
  }
  EXPECT_FALSE(sessions.End(*id));
  for (auto& r : readers) {
    base::Result<Output> out = r.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), SessionEnded());
  }
  EXPECT_GE(fake->Closes(), 1);
}

// Walks through sessions that are unknown, ended and live, and checks which calls get as far as
// the process.
TEST(SessionsTest, WriteAndResizeNeedALiveSession) {
  Sessions sessions(kLauncherKeep);
  auto live = std::make_shared<FakeState>();
  auto ended = std::make_shared<FakeState>();
  base::Result<std::string> live_id = sessions.Open("a", StartFake(live));
  base::Result<std::string> ended_id = sessions.Open("b", StartFake(ended));
  ASSERT_TRUE(live_id && ended_id);
  ended->Finish();
  // Finish only marks the fake; reading to the end makes sure the registry has noticed before the
  // table runs.
  ReadToEnd(sessions, *ended_id);

  struct Case {
    std::string id;
    int columns, rows;
    base::Error resize, write;
    // When set, the error is matched by kind with base::Is and its text is compared separately,
    // since it carries the refused size.
    std::string resize_text = "";  // when it is not resize's own
  } cases[] = {
      {"NOSUCHSESSION", 80, 24, SessionEnded(), SessionEnded()},
      {*ended_id, 80, 24, SessionEnded(), SessionEnded()},
      {*ended_id, 0, 24, SessionEnded(), SessionEnded()},  // the live check comes first
      {*live_id, 0, 24, InvalidSize(), base::Error()},
      {*live_id, 80, -1, InvalidSize(), base::Error()},
      {*live_id, 120, 30, base::Error(), base::Error()},
      // A pty would wrap these, and the Windows console takes none above 32767.
      {*live_id, 100000, 24, InvalidSize(), base::Error(),
       "invalid terminal size: at most 32767 columns and 32767 rows, not 100000 by 24"},
      {*live_id, 40000, 24, InvalidSize(), base::Error(),
       "invalid terminal size: at most 32767 columns and 32767 rows, not 40000 by 24"},
      {*live_id, 80, 32768, InvalidSize(), base::Error(),
       "invalid terminal size: at most 32767 columns and 32767 rows, not 80 by 32768"},
      {*live_id, 32767, 32767, base::Error(), base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.columns) + "x" + std::to_string(c.rows));
    base::Error resized = sessions.Resize(c.id, c.columns, c.rows);
    if (c.resize_text.empty()) {
      EXPECT_EQ(resized, c.resize);
    } else {
      EXPECT_TRUE(base::Is(resized, c.resize));
      EXPECT_EQ(resized.Text(), c.resize_text);
    }
    // Runs for each row, also after a refused resize, which must leave the session usable.
    EXPECT_EQ(sessions.Write(c.id, "k"), c.write);
  }
  // One "k" for each of the seven rows with the live id; the rows of the unknown and the ended
  // session add none.
  EXPECT_EQ(live->written, "kkkkkkk");
  // Only the two valid sizes arrived, the largest allowed one among them.
  EXPECT_EQ(live->sizes, (std::vector<std::pair<int, int>>{{120, 30}, {32767, 32767}}));
  EXPECT_TRUE(ended->written.empty());

  // The process's own errors come back unchanged.
  live->write_error = base::New("write pty-input: broken pipe");
  live->resize_error = base::New("resize failed");
  EXPECT_EQ(sessions.Write(*live_id, "x"), live->write_error);
  EXPECT_EQ(sessions.Resize(*live_id, 1, 1), live->resize_error);
}

// Starts a write on a thread of its own and returns once it waits: inside
// the process (a held write) or for its turn.
std::future<base::Error> WriteInTurn(Sessions& sessions, const std::string& id, std::string bytes) {
  // On this frame and captured by reference, which holds because the function returns only after
  // the thread has stored its id.
  std::atomic<pid_t> tid = 0;
  auto f = std::async(std::launch::async, [&sessions, id, bytes = std::move(bytes), &tid] {
    tid = ThisThread();
    return sessions.Write(id, bytes);
  });
  while (tid == 0) std::this_thread::yield();
  // The write has taken its place before the caller can start another, which fixes the order the
  // tests rely on.
  WaitUntilBlocked(tid);
  // The caller must keep this future: one from std::async waits in its destructor, so dropping it
  // during a held write would block for good.
  return f;
}

// The first write is held inside the process while three more queue up behind it; their order must
// survive the release.
TEST(SessionsTest, WritesReachTheProcessWholeOneAtATimeInTheirOrder) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  fake->hold_writes = true;
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  std::vector<std::future<base::Error>> writes;
  writes.push_back(WriteInTurn(sessions, *id, "first paste "));
  // A sleeping thread could still be waiting outside the process; this confirms that the first
  // write is inside.
  fake->WaitForWriting(1);
  for (const char* bytes : {"second ", "third ", "fourth"}) writes.push_back(WriteInTurn(sessions, *id, bytes));
  fake->ReleaseWrites();
  // Collecting all results first means no write is still running when the fields are read below.
  for (auto& w : writes) EXPECT_FALSE(w.get());
  EXPECT_EQ(fake->written, "first paste second third fourth");
  EXPECT_EQ(fake->most_writing, 1) << "writes overlapped inside the process";
}

// End meets two writes in different places. The one inside the process is set free by the close
// and returns the process's own error; the queued one never gets in and returns SessionEnded.
TEST(SessionsTest, WritesWaitingForTheirTurnEndWithTheSession) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  fake->hold_writes = true;
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  auto under_way = WriteInTurn(sessions, *id, "stuck");
  fake->WaitForWriting(1);
  auto waiting = WriteInTurn(sessions, *id, "never");
  EXPECT_FALSE(sessions.End(*id));
  EXPECT_EQ(under_way.get().Text(), "write: file already closed");
  EXPECT_EQ(waiting.get(), SessionEnded());
  EXPECT_EQ(fake->written, "");
}

// The thread starter passed to the registry refuses its first call, after the process has been
// made but before anything reads it.
TEST(SessionsTest, AReaderThatCannotStartLeavesNothingBehind) {
  int starts = 0;
  Sessions sessions(kLauncherKeep, [&starts](std::function<void()> fn) -> base::Result<std::thread> {
    if (++starts == 1) return base::Fail(base::SystemError("start a thread", EAGAIN));
    return base::StartThread(std::move(fn));
  });
  auto failed = std::make_shared<FakeState>();
  base::Result<std::string> id = sessions.Open("local", StartFake(failed));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "start the terminal's reader: start a thread: Resource temporarily unavailable");
  // Exactly one close: the failed Open is the only one that had the process.
  EXPECT_EQ(failed->Closes(), 1) << "the new process is closed";

  // Nothing of the failed open is registered: the next open of the key
  // starts a terminal of its own, which works and ends as any other.
  auto next = std::make_shared<FakeState>();
  id = sessions.Open("local", StartFake(next));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_FALSE(sessions.Write(*id, "ls\n"));
  EXPECT_EQ(next->written, "ls\n");
  EXPECT_FALSE(sessions.End(*id));
  // Still one, so ending the second session did not reach back to the first process.
  EXPECT_EQ(failed->Closes(), 1);
  EXPECT_GE(next->Closes(), 1);
}

// Only the End that really ends the session reports the close error; unknown and already ended ids
// succeed quietly.
TEST(SessionsTest, EndIsHarmlessForUnknownAndRepeatedIds) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  fake->close_error = base::New("close failed");
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(sessions.End("NEVERREGISTERED"));
  EXPECT_EQ(sessions.End(*id), fake->close_error);
  // The failed close did not keep the session registered, so this call finds nothing to close.
  EXPECT_FALSE(sessions.End(*id));
  base::Result<Output> out = sessions.Read(base::Context::Background(), *id, 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "the terminal session has ended");
}

// The process comes into being only after the registry was closed, so the Open that waited for it
// has to close it and fail.
TEST(SessionsTest, CloseDuringAStartStopsThatOpen) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  std::promise<void> entered, release;
  auto start = [&]() -> base::Result<std::unique_ptr<Process>> {
    entered.set_value();
    release.get_future().wait();
    return std::make_unique<FakeProcess>(fake);
  };
  auto open = std::async(std::launch::async, [&] { return sessions.Open("local", start); });
  entered.get_future().wait();
  // Has to return while the start is still running: the release comes after it, so waiting for the
  // start here would hang the test.
  sessions.Close();
  release.set_value();
  base::Result<std::string> id = open.get();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "launcher is stopping");
  EXPECT_EQ(fake->Closes(), 1) << "the new process is closed";
  // A closed registry stays closed for other keys too.
  EXPECT_EQ(sessions.Open("other", StartFake(fake)).error(), Stopping());
}

// Sessions under different keys all have their process closed, and their ids then answer as ended.
TEST(SessionsTest, CloseEndsEverySession) {
  auto sessions = New(kLauncherKeep);
  std::vector<std::shared_ptr<FakeState>> fakes;
  std::vector<std::string> ids;
  for (const char* key : {"local", "remote:1", "remote-host:1"}) {
    fakes.push_back(std::make_shared<FakeState>());
    base::Result<std::string> id = sessions->Open(key, StartFake(fakes.back()));
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  sessions->Close();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GE(fakes[i]->Closes(), 1);
    EXPECT_EQ(sessions->Read(base::Context::Background(), ids[i], 0).error(), SessionEnded());
  }
  sessions.reset();  // a second close, by the destructor
}

TEST(SessionsTest, AFloodKeepsMemoryBounded) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  fake->flood = true;
  // Measured before Open, so the session's own buffer counts towards the growth as well.
  long before = ResidentBytes();
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  // An ended context and an offset past the end answer the end offset without
  // copying any output, so the test itself allocates nothing while it waits.
  base::ScopedContext ended = base::WithCancel(base::Context::Background());
  ended.Cancel();
  int64_t next = 0;
  // 256 MiB is 1024 times the kept size. Keeping even a small share of it would exceed the 16 MiB
  // allowed below.
  while (next < (int64_t{256} << 20)) {
    base::Result<Output> out = sessions.Read(ended.ctx(), *id, INT64_MAX);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->data.empty());
    next = out->next;
    std::this_thread::yield();
  }
  base::Result<Output> out = sessions.Read(base::Context::Background(), *id, 0);
  ASSERT_TRUE(out.has_value());
  // Reading from 0 gives exactly the kept size, as everything older has been dropped.
  EXPECT_EQ(out->data.size(), kLauncherKeep);
  EXPECT_LT(ResidentBytes() - before, 16l << 20) << "after " << next << " bytes";
}

// A writer far faster than its reader: while the reader keeps asking, the
// session holds the writer once the output after the reader's offset fills
// the kept size, so the reader gets every byte although the kept output
// wraps hundreds of times.
TEST(SessionsTest, AReaderThatKeepsReadingGetsEveryByteOfAFastWriter) {
  // 64 MiB, or 256 times the kept size.
  constexpr int64_t kTotal = int64_t{64} << 20;
  // The last argument bounds how long the output is held for a reader that has stopped asking. An
  // hour outlasts the test, so a slow machine can't cause dropped bytes.
  Sessions sessions(kLauncherKeep, base::StartThread, std::chrono::hours(1));
  auto fake = std::make_shared<FakeState>();
  fake->flood = true;
  fake->pattern = true;
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());

  // Held at the kept size: the reader asked from 0 and took nothing since.
  ASSERT_TRUE(sessions.Read(base::Context::Background(), *id, 0).has_value());
  // The thread that reads the fake is the one that fills the session, hence its name here.
  pid_t writer = fake->ReaderTid();
  while (!IsBlocked(writer)) {
    // Without a hold the flood would pass the kept size at once, and this fails instead of looping
    // forever.
    ASSERT_LE(fake->Produced(), static_cast<int64_t>(kLauncherKeep)) << "the writer was not held";
    std::this_thread::yield();
  }
  // Equal and not just below: the session used all its room before holding, and took nothing it
  // had no room for.
  EXPECT_EQ(fake->Produced(), static_cast<int64_t>(kLauncherKeep));

  // Two running hashes stand in for two copies of 64 MiB.
  Digest written, read;
  int64_t next = 0;
  while (next < kTotal) {
    base::Result<Output> out = sessions.Read(base::Context::Background(), *id, next);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    // The end offset less the size is where the data starts. Had bytes been dropped, asking for 0
    // might give 262144 bytes with next 300000, a start at 37856.
    ASSERT_EQ(out->next - static_cast<int64_t>(out->data.size()), next) << "bytes skipped";
    // next is still the offset just asked for; the output may run ahead of it by the kept size at
    // most.
    ASSERT_LE(fake->Produced(), next + static_cast<int64_t>(kLauncherKeep)) << "the writer ran ahead";
    std::string expected(out->data.size(), '\0');
    // Worked out from the offset alone, so it doesn't depend on what the fake handed out.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = Pattern(next + static_cast<int64_t>(i));
    written.Add(expected);
    read.Add(out->data);
    next = out->next;
  }
  EXPECT_EQ(read.value(), written.value());
  EXPECT_FALSE(sessions.End(*id));
}

// Nobody reads: not at all, or no more after a while. The writer is never
// held for long, and the session keeps only the last bytes.
TEST(SessionsTest, AWriterWithoutAReaderKeepsOnlyTheKeptSize) {
  for (bool read_once : {false, true}) {
    SCOPED_TRACE(read_once ? "the reader went away" : "never read");
    // With a hold of one millisecond the session soon gives up on an absent reader and drops old
    // output.
    Sessions sessions(kLauncherKeep, base::StartThread, std::chrono::milliseconds(1));
    auto fake = std::make_shared<FakeState>();
    fake->flood = true;
    fake->pattern = true;
    long before = ResidentBytes();
    base::Result<std::string> id = sessions.Open("local", StartFake(fake));
    ASSERT_TRUE(id.has_value());
    if (read_once) {
      ASSERT_TRUE(sessions.Read(base::Context::Background(), *id, 0).has_value());
    }
    // Would never return if the output stayed held for the reader that went away.
    fake->WaitForProduced(int64_t{256} << 20);
    EXPECT_LT(ResidentBytes() - before, 16l << 20);
    base::Result<Output> out = sessions.Read(base::Context::Background(), *id, 0);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->data.size(), kLauncherKeep);
    // The offset of the oldest kept byte, needed to know which pattern to expect.
    int64_t first = out->next - static_cast<int64_t>(kLauncherKeep);
    // The last bytes the fake handed out may still be on their way in.
    EXPECT_GE(first, (int64_t{256} << 20) - static_cast<int64_t>(kLauncherKeep) - 32768);
    // Checks 64 places spread over the kept output; the odd step makes them fall on varying
    // positions.
    for (size_t i = 0; i < out->data.size(); i += 4099) ASSERT_EQ(out->data[i], Pattern(first + static_cast<int64_t>(i)));
    EXPECT_FALSE(sessions.End(*id));
  }
}

// A pseudo console before Windows 11 24H2: its close waits until the console
// has written its last output, and so never returns while the output nobody
// reads fills the pipe. Here it gives up after a while and says so.
struct ConsoleState {
  std::mutex mu;
  std::condition_variable cv;
  // Set before Open and only lowered by Read; 0 is what lets Close finish.
  int64_t unread = 0;
  bool closed = false;
  // Kept apart from the error Close returns, because the test that closes the whole registry gets
  // to see no error.
  bool gave_up = false;

  int64_t Unread() {
    std::lock_guard<std::mutex> g(mu);
    return unread;
  }
  bool GaveUp() {
    std::lock_guard<std::mutex> g(mu);
    return gave_up;
  }
};

class DrainedBeforeClose final : public Process {
 public:
  explicit DrainedBeforeClose(std::shared_ptr<ConsoleState> s) : s_(std::move(s)) {}

  // Waiting gives up the mutex, so a Read on another thread can drain the output meanwhile. If
  // nobody reads, this fails after 20 seconds.
  base::Error Close() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    // Set before the wait, so that a Read with nothing left wakes up and reports the end.
    s_->closed = true;
    s_->cv.notify_all();
    if (!s_->cv.wait_for(lock, 20s, [&] { return s_->unread == 0; })) {
      s_->gave_up = true;
      return base::New("the console's output was never drained");
    }
    return base::Error();
  }
  IoResult Read(std::span<char> buffer) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->unread > 0 || s_->closed; });
    // Unlike FakeProcess, a close does not cut the output short: the end comes only after the last
    // unread byte.
    if (s_->unread == 0) return {0, EndOfFile()};
    size_t n = static_cast<size_t>(std::min<int64_t>(s_->unread, static_cast<int64_t>(buffer.size())));
    std::memset(buffer.data(), 'x', n);
    s_->unread -= static_cast<int64_t>(n);
    // Close may be waiting for the count to reach 0.
    s_->cv.notify_all();
    return {n, base::Error()};
  }
  base::Error Resize(int, int) override { return base::Error(); }
  IoResult Write(std::string_view bytes) override { return {bytes.size(), base::Error()}; }

 private:
  std::shared_ptr<ConsoleState> s_;
};

// A busy terminal held at the kept size for its reader (who read a moment
// ago) is ended: its output is still read to the end, so the close returns.
TEST(SessionsTest, EndingDrainsTheOutputForACloseThatWaitsForIt) {
  // End and Close must both keep reading a held terminal while they close it.
  for (bool whole_registry : {false, true}) {
    SCOPED_TRACE(whole_registry ? "Close" : "End");
    // Four times the kept size, 1048576 bytes, so 786432 are still in the console when the session
    // is full.
    constexpr int64_t kOutput = 4 * static_cast<int64_t>(kLauncherKeep);
    Sessions sessions(kLauncherKeep, base::StartThread, std::chrono::hours(1));
    auto console = std::make_shared<ConsoleState>();
    console->unread = kOutput;
    base::Result<std::string> id = sessions.Open("local", [console]() -> base::Result<std::unique_ptr<Process>> {
      return std::make_unique<DrainedBeforeClose>(console);
    });
    ASSERT_TRUE(id.has_value());
    // Held: the kept size read from the console, the rest still in it.
    while (console->Unread() > kOutput - static_cast<int64_t>(kLauncherKeep)) std::this_thread::yield();
    if (whole_registry) {
      sessions.Close();
    } else {
      base::Error ended = sessions.End(*id);
      EXPECT_FALSE(ended) << ended.Text();
    }
    // For Close this flag is the only sign that the process gave up, as the call's result isn't
    // looked at.
    EXPECT_FALSE(console->GaveUp());
    EXPECT_EQ(console->Unread(), 0);
  }
}

TEST(SessionsTest, AnyBytesTravelIntactAsBase64) {
  Sessions sessions(kLauncherKeep);
  auto fake = std::make_shared<FakeState>();
  std::string bytes;
  // Every byte value once, zero included; with the four bytes added below that makes the 260
  // expected as next.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  bytes += "\xc3\x28\xe2\x82";  // invalid UTF-8
  fake->Emit(bytes);
  fake->Finish();
  base::Result<std::string> id = sessions.Open("local", StartFake(fake));
  ASSERT_TRUE(id.has_value());
  Output out = ReadToEnd(sessions, *id);
  base::OrderedJson j = out;
  EXPECT_EQ(j["next"], 260);
  EXPECT_EQ(j["ended"], true);
  EXPECT_EQ(base::Base64Decode(j["data"].get<std::string>()), bytes);
  // The explicit length 3 keeps the zero byte, where a plain C string would stop. The bytes ff 00
  // 21 split into the 6-bit values 63, 48, 0 and 33, which are "/wAh" in the standard alphabet.
  EXPECT_EQ(base::Dump(base::OrderedJson(Output{std::string("\xff\x00!", 3), 3, false})), R"({"data":"/wAh","next":3,"ended":false})");
}

}  // namespace
}  // namespace wl::terminalsession
