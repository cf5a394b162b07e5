#include "launcher/terminalsession/sessions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/encoding.h"

namespace wl::terminalsession {

namespace {

constexpr size_t kReadBuffer = 32768;
// 26 base32 characters carry 130 bits.
constexpr size_t kIdLength = 26;

// The kept output: the last keep bytes at most, in a buffer that grows to keep
// and then wraps, so that new output never moves the old.
class Ring {
 public:
  explicit Ring(size_t keep) : keep_(keep) {}

  size_t size() const { return bytes_.size() < keep_ ? bytes_.size() : keep_; }

  // Appends, dropping the oldest bytes beyond keep; returns how many dropped.
  size_t Append(const char* data, size_t n) {
    const size_t before = size(), total = n;
    if (n >= keep_) {
      bytes_.assign(data + (n - keep_), keep_);
      head_ = 0;
      return before + n - keep_;
    }
    if (bytes_.size() < keep_) {
      size_t fits = std::min(n, keep_ - bytes_.size());
      if (bytes_.capacity() < bytes_.size() + fits) {
        bytes_.reserve(std::min(keep_, std::max(bytes_.size() + fits, 2 * bytes_.capacity())));
      }
      bytes_.append(data, fits);
      data += fits;
      n -= fits;
    }
    // Full: the oldest byte is where the next one goes.
    for (size_t done = 0; done < n;) {
      size_t piece = std::min(n - done, keep_ - head_);
      std::memcpy(bytes_.data() + head_, data + done, piece);
      head_ = (head_ + piece) % keep_;
      done += piece;
    }
    return before + total > keep_ ? before + total - keep_ : 0;
  }

  // The bytes from the from-th oldest on.
  std::string CopyFrom(size_t from) const {
    std::string out;
    size_t n = size() - from;
    out.resize(n);
    size_t first = (head_ + from) % std::max<size_t>(bytes_.size(), 1);
    size_t piece = std::min(n, bytes_.size() - first);
    std::memcpy(out.data(), bytes_.data() + first, piece);
    std::memcpy(out.data() + piece, bytes_.data(), n - piece);
    return out;
  }

 private:
  const size_t keep_;
  std::string bytes_;
  size_t head_ = 0;  // the oldest byte, once bytes_ holds keep
};

}  // namespace

const base::Error& SessionEnded() {
  static const base::Error e = base::New("the terminal session has ended");
  return e;
}

const base::Error& Stopping() {
  static const base::Error e = base::New("launcher is stopping");
  return e;
}

struct Sessions::Session {
  explicit Session(size_t keep) : output(keep) {}

  std::string id;
  std::string key;
  std::shared_ptr<Process> process;
  Ring output;
  int64_t start = 0;  // offset of output's first byte
  bool ended = false;
  // The reader: the offset its latest Read asked from (what it has taken),
  // the Reads under way and when one last began or answered. While it is
  // attached (a Read under way, or the last one within the lapse) the pump
  // keeps every byte after read_to.
  int64_t read_to = 0;
  int readers = 0;
  base::Clock::time_point seen;
  // Wakes the pump while it waits for the reader.
  std::condition_variable room;
  // The change signal: every wake-up bumps the generation, so a reader that
  // remembered the old one knows it has been woken.
  uint64_t generation = 0;
  std::condition_variable changed;
  // Writes take numbered turns in the order they came: the next number to
  // hand out and the number whose write may run.
  uint64_t next_write = 0;
  uint64_t write_turn = 0;
  std::condition_variable turn;
  // Joined by End, the one place that removes the session.
  std::thread reader;
};

struct Sessions::Opening {
  bool done = false;
  base::Error err;
  std::condition_variable finished;
};

Sessions::Sessions(size_t keep, base::ThreadStarter start_thread, base::Clock::duration reader_lapse)
    : keep_(keep), start_thread_(std::move(start_thread)), reader_lapse_(reader_lapse) {}

Sessions::~Sessions() { Close(); }

std::unique_ptr<Sessions> New(size_t keep) { return std::make_unique<Sessions>(keep); }

void Sessions::Changed(Session& s) {
  ++s.generation;
  Wake(s, s.ended);
}

void Sessions::Wake(Session& s, bool ended) {
  s.changed.notify_all();
  // Writes waiting for their turn, and a pump waiting for the reader, give
  // up once the session has ended.
  if (ended) {
    s.turn.notify_all();
    s.room.notify_all();
  }
}

size_t Sessions::Room(const Session& s) const {
  int64_t unread = s.start + static_cast<int64_t>(s.output.size()) - std::max(s.read_to, s.start);
  return keep_ - static_cast<size_t>(unread);
}

base::Result<std::string> Sessions::Open(const std::string& key, const StartFunc& start) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    if (auto k = by_key_.find(key); k != by_key_.end() && !k->second->ended) {
      // The page reattaches and reads next.
      k->second->seen = base::Clock::now();
      return k->second->id;
    }
    auto o = opening_.find(key);
    if (o == opening_.end()) {
      auto opening = std::make_shared<Opening>();
      opening_.emplace(key, opening);
      lock.unlock();
      // Finished however Start leaves, or the waiters would wait forever.
      struct Finish {
        Sessions* self;
        const std::string& key;
        Opening& opening;
        base::Error err = base::New("terminal start did not finish");
        ~Finish() {
          std::lock_guard<std::mutex> g(self->mu_);
          self->opening_.erase(key);
          opening.err = err;
          opening.done = true;
          opening.finished.notify_all();
        }
      } finish{this, key, *opening};
      base::Result<std::string> result = Start(key, start);
      finish.err = result ? base::Error() : result.error();
      return result;
    }
    std::shared_ptr<Opening> opening = o->second;
    opening->finished.wait(lock, [&] { return opening->done; });
    if (opening->err) return base::Fail(opening->err);
  }
  return base::Fail(Stopping());
}

base::Result<std::string> Sessions::Start(const std::string& key, const StartFunc& start) {
  base::Result<std::unique_ptr<Process>> started = start();
  if (!started) return base::Fail(started.error());
  auto s = std::make_shared<Session>(keep_);
  s->key = key;
  s->process = std::move(*started);
  base::Result<std::string> id = base::RandomBase32(kIdLength);
  if (!id) {
    (void)s->process->Close();
    return base::Fail(id.error());
  }
  s->id = *id;
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    lock.unlock();
    (void)s->process->Close();
    return base::Fail(Stopping());
  }
  // Started under the lock, before the session is registered: an End racing
  // with this Open then always finds a thread to join, and a reader that
  // cannot start leaves nothing registered.
  base::Result<std::thread> reader = start_thread_([this, s] { Pump(s); });
  if (!reader) {
    lock.unlock();
    (void)s->process->Close();
    return base::Fail(base::Wrap(reader.error(), "start the terminal's reader"));
  }
  s->reader = std::move(*reader);
  // Whoever opens a terminal reads it next: attached until the lapse.
  s->seen = base::Clock::now();
  sessions_[s->id] = s;
  by_key_[key] = s;  // an ended session of the key stays readable under its id
  return s->id;
}

void Sessions::Pump(const std::shared_ptr<Session>& s) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    // Reads only what fits without dropping a byte the reader has not taken;
    // with no room left it waits for the reader, unless nobody reads: then
    // the oldest bytes go.
    size_t want = buffer.size();
    bool ended_before;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (s->ended) break;
        if (size_t room = Room(*s); room > 0) {
          want = std::min(want, room);
          break;
        }
        if (s->readers > 0) {
          s->room.wait(lock);
          continue;
        }
        base::Clock::time_point lapse = s->seen + reader_lapse_;
        if (base::Clock::now() >= lapse) break;
        s->room.wait_until(lock, lapse);
      }
      ended_before = s->ended;
    }
    IoResult r = s->process->Read({buffer.data(), want});
    if (ended_before) {
      // Ended by End: nobody reads this output any more, but it is read to
      // its end all the same. A pseudo console's close waits until its last
      // output has been read, and would wait for ever.
      if (r.err) break;
      continue;
    }
    bool stop = static_cast<bool>(r.err);
    bool ended;
    {
      std::lock_guard<std::mutex> g(mu_);
      size_t n = std::min(r.count, want);
      s->start += static_cast<int64_t>(s->output.Append(buffer.data(), n));
      if (stop) s->ended = true;
      ended = s->ended;
      ++s->generation;
    }
    // Woken after the lock is released, so that a reader does not wake only
    // to wait for it: each read of a busy terminal costs one hand-over.
    Wake(*s, ended);
    if (stop) break;
  }
  (void)s->process->Close();
}

base::Result<Output> Sessions::Read(const base::Context& ctx, const std::string& id, int64_t since) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail(SessionEnded());
  std::shared_ptr<Session> s = it->second;
  // Under way, this Read attaches the reader; its answer starts the lapse.
  struct Attach {
    Session& s;
    explicit Attach(Session& session) : s(session) {
      ++s.readers;
      s.seen = base::Clock::now();
    }
    ~Attach() {
      --s.readers;
      s.seen = base::Clock::now();
      s.room.notify_all();
    }
  } attach(*s);
  for (;;) {
    if (s->ended && sessions_.find(id) == sessions_.end()) return base::Fail(SessionEnded());
    int64_t end = s->start + static_cast<int64_t>(s->output.size());
    int64_t offset = std::clamp(since, s->start, end);
    if (offset != s->read_to) {
      s->read_to = offset;
      s->room.notify_all();
    }
    if (offset < end || s->ended) {
      Output out;
      out.data = s->output.CopyFrom(static_cast<size_t>(offset - s->start));
      out.next = end;
      out.ended = s->ended;
      return out;
    }
    uint64_t generation = s->generation;
    if (!ctx.Wait(lock, s->changed, [&] { return s->generation != generation; })) {
      Output out;
      out.next = offset;
      return out;
    }
  }
}

base::Result<std::shared_ptr<Sessions::Session>> Sessions::Live(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->ended) return base::Fail(SessionEnded());
  return it->second;
}

base::Error Sessions::Write(const std::string& id, std::string_view bytes) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->ended) return SessionEnded();
    s = it->second;
    const uint64_t mine = s->next_write++;
    s->turn.wait(lock, [&] { return s->write_turn == mine || s->ended; });
    // Once the session has ended, every write still waiting gives up.
    if (s->ended) return SessionEnded();
  }
  base::Error err = s->process->Write(bytes).err;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++s->write_turn;
  }
  s->turn.notify_all();
  return err;
}

base::Error Sessions::Resize(const std::string& id, int columns, int rows) {
  base::Result<std::shared_ptr<Session>> s = Live(id);
  if (!s) return s.error();
  if (base::Error e = CheckSize(columns, rows)) return e;
  return (*s)->process->Resize(columns, rows);
}

base::Error Sessions::End(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Error();
    s = it->second;
    sessions_.erase(it);
    if (auto k = by_key_.find(s->key); k != by_key_.end() && k->second == s) by_key_.erase(k);
    s->ended = true;
    Changed(*s);
  }
  base::Error err = s->process->Close();
  // Close makes the reader's Read return, so the task is ending; the registry
  // must not go away under it.
  s->reader.join();
  return err;
}

void Sessions::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const std::string& id : ids) (void)End(id);
}

}  // namespace wl::terminalsession
