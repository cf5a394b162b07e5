#include "launcher/terminalsession/container_end.h"

namespace wl::terminalsession {
namespace {

// Run by bash inside the container with the marker entry as $1 (an entry
// without a value stands for every value). Ends every
// process that carries the entry in its environment, and every process of
// their sessions (a child that cleared its environment), but never this
// script's session or the container's first process's. It goes over the
// processes again while a pass still had something to end, since a shell
// may fork while it is being ended, or a killed process may not be gone yet;
// the passes are bounded. Zombies are skipped: they run nothing. No command
// substitution, so the script forks nothing that could match itself.
constexpr char kEndScript[] = R"(marker=$1
stat_of() {
  local line
  { IFS= read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  line=${line##*) }
  local -a f=($line)
  state=${f[0]} sid=${f[3]}
}
marked() {
  local e
  { while IFS= read -r -d '' e; do
      if [[ $marker == *= ]]; then
        [[ $e == "$marker"* ]] && return 0
      else
        [[ $e == "$marker" ]] && return 0
      fi
    done <"/proc/$1/environ"; } 2>/dev/null
  return 1
}
stat_of $$ || exit 1
own=$sid
init=0
stat_of 1 && init=$sid
sessions=" "
for ((pass = 0; pass < 100; pass++)); do
  found=0
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    ((p == $$)) && continue
    stat_of "$p" || continue
    [[ $state == Z ]] && continue
    if marked "$p"; then
      [[ $sid == "$own" || $sid == "$init" || $sid == 0 || $sessions == *" $sid "* ]] || sessions+="$sid "
    elif [[ $sessions != *" $sid "* ]]; then
      continue
    fi
    kill -KILL "$p" 2>/dev/null && found=1
  done
  ((found)) || exit 0
done
echo "processes of the terminal are still running" >&2
exit 1
)";

}  // namespace

std::string_view EndTerminalScript() { return kEndScript; }

std::string EndTerminalEntry(const std::optional<std::string>& marker) {
  return std::string(kTerminalMarker) + "=" + marker.value_or("");
}

void OpenTerminals::Add(const std::string& marker) {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return !ending_all_; });
  open_.insert(marker);
}

void OpenTerminals::Discard(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(marker);
}

bool OpenTerminals::Remove(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(marker);
  if (!open_.empty()) return false;
  ending_all_ = true;
  return true;
}

void OpenTerminals::EndedAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_all_ = false;
  }
  idle_.notify_all();
}

}  // namespace wl::terminalsession
