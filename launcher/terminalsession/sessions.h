// The registry of the launcher's terminals: at most one per key, each under a
// random id, its output copied by a reader task into a bounded buffer and
// served by offset through a long poll.
//
// Thread-safe. One lock guards the maps, the closed flag and every session's
// output, window start, ended flag, reader offset and change signal; it is
// never held while a start function or a process is called. A reader task
// held back for its reader sleeps on the session's room signal. Waiting readers sleep on their
// session's change signal or their context, not on the lock. Writes to one
// session reach its process one at a time, whole and in the order they came;
// a write that waits for its turn sleeps on the session's turn signal.
//
// No byte is lost while the page reads: a reader is attached while one of
// its Reads is under way and for a lapse after each answer (the page asks
// again right after it), and while it is attached the session stops reading
// its process once the output after the reader's offset fills the kept size.
// A session nobody reads (never, or no more) keeps only its last bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/thread.h"
#include "launcher/terminalsession/process.h"
#include "shell/record.h"

namespace wl::terminalsession {

// The most output bytes the launcher keeps per terminal.
inline constexpr size_t kLauncherKeep = 262144;
// How long a reader stays attached after an answer (or an Open) without
// asking again: far longer than the page takes to draw an answer and ask.
inline constexpr std::chrono::seconds kReaderLapse{5};

// The answer of Read.
struct Output {
  // The bytes from the asked offset (after clamping) to the end of the kept
  // output, exactly as the terminal produced them.
  std::string data;
  // The offset to ask from next, counted from the terminal's first byte.
  int64_t next = 0;
  bool ended = false;
};

// "the terminal session has ended": one shared value, for unknown, removed
// and (for writes and resizes) finished sessions.
const base::Error& SessionEnded();
// "launcher is stopping"
const base::Error& Stopping();

class Sessions {
 public:
  using StartFunc = std::function<base::Result<std::unique_ptr<Process>>()>;

  // keep: the most output bytes kept per session (kLauncherKeep in the
  // launcher), above 0. start_thread starts each session's reader task (tests
  // make it fail). reader_lapse: how long a reader stays attached after its
  // last answer.
  explicit Sessions(size_t keep, base::ThreadStarter start_thread = base::StartThread,
                    base::Clock::duration reader_lapse = kReaderLapse);
  // Closes the registry. No other call may still be running.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The id of the key's live session, or of a new one made by start. One
  // start runs per key at a time; a concurrent Open of the same key waits for
  // it and returns the same id or the same error. All or nothing: when the
  // session cannot be made whole (its reader task does not start), the new
  // process is closed and nothing is registered.
  base::Result<std::string> Open(const std::string& key, const StartFunc& start);
  // Output after since. Answers at once when there is some or the session has
  // ended; otherwise waits for new output until ctx ends, and then answers
  // with no data, the offset unchanged and no error. since is the reader's
  // offset: the output before it may go, the output after it is kept while
  // the reader is attached.
  base::Result<Output> Read(const base::Context& ctx, const std::string& id, int64_t since);
  // Passes the bytes to the process whole: a write that comes while another
  // is under way waits for its turn (or the session's end).
  base::Error Write(const std::string& id, std::string_view bytes);
  base::Error Resize(const std::string& id, int columns, int rows);
  // Removes the session and closes its process, returning Close's error. An
  // id that names no session is no error.
  base::Error End(const std::string& id);
  // Ends every session; later Opens fail with Stopping(). Returns once every
  // reader task has finished.
  void Close();

 private:
  struct Session;
  struct Opening;

  base::Result<std::string> Start(const std::string& key, const StartFunc& start);
  void Pump(const std::shared_ptr<Session>& s);
  base::Result<std::shared_ptr<Session>> Live(const std::string& id);
  // Wakes the session's readers (and, once it has ended, its writes and its
  // pump) after a change. Changed requires mu_; Wake does not.
  static void Changed(Session& s);
  static void Wake(Session& s, bool ended);
  // How many bytes the pump may add without dropping one the reader has not
  // taken. Requires mu_.
  size_t Room(const Session& s) const;

  std::mutex mu_;
  const size_t keep_;
  const base::ThreadStarter start_thread_;
  const base::Clock::duration reader_lapse_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Session>> by_key_;
  std::map<std::string, std::shared_ptr<Opening>> opening_;
  bool closed_ = false;
};

std::unique_ptr<Sessions> New(size_t keep);

}  // namespace wl::terminalsession

// As the page reads it: {"data": standard base64, or null when there are no
// bytes, "next", "ended"}.
template <>
struct wl::shell::Record<wl::terminalsession::Output> {
  static constexpr std::string_view kName = "Output";
  static constexpr auto kKeys = std::tuple(Key("data", &terminalsession::Output::data).Base64().NullWhenEmpty(),
                                           Key("next", &terminalsession::Output::next),
                                           Key("ended", &terminalsession::Output::ended));
};
