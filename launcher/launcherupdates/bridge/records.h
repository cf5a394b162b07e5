// How the update status, the check's result and the dialog model cross the
// bridge: the same keys and empty-value rules as their JSON form (status.h).
#pragma once

#include "launcher/launcherupdates/dialog.h"
#include "launcher/launcherupdates/status.h"
#include "shell/record.h"

// Describes the update types to the shell's record layer, which needs a specialisation per type: a
// record name and a tuple tying each key string to a member pointer. Keys marked OmitEmpty are
// left out when their member is empty, and the rest are sent regardless. The small records come
// first and those built from them later, since an explicit specialisation must be declared before
// a use that would instantiate it. The key strings are what the receiving side reads, so renaming
// a C++ member is harmless but changing a string is not.
template <>
struct wl::shell::Record<wl::launcherupdates::Action> {
  using T = wl::launcherupdates::Action;
  static constexpr std::string_view kName = "UpdateAction";
  static constexpr auto kKeys = std::tuple(Key("kind", &T::kind), Key("label", &T::label), Key("enabled", &T::enabled),
                                           Key("disabledReason", &T::disabled_reason).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::launcherupdates::Feedback> {
  using T = wl::launcherupdates::Feedback;
  static constexpr std::string_view kName = "UpdateFeedback";
  // progress may be missing because it is empty, so its absence does not mean that progress is
  // unknown; progressKnown answers that, and is itself left out when false.
  static constexpr auto kKeys = std::tuple(Key("kind", &T::kind), Key("message", &T::message),
                                           Key("progress", &T::progress).OmitEmpty(),
                                           Key("progressKnown", &T::progress_known).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::launcherupdates::Dialog> {
  using T = wl::launcherupdates::Dialog;
  static constexpr std::string_view kName = "UpdateDialog";
  // A closed dialog still carries open, title and description; only the feedback and the two
  // actions may be missing, so a reader must test for those.
  static constexpr auto kKeys = std::tuple(
      Key("kind", &T::kind), Key("open", &T::open), Key("title", &T::title), Key("description", &T::description),
      Key("feedback", &T::feedback).OmitEmpty(), Key("primaryAction", &T::primary_action).OmitEmpty(),
      Key("secondaryAction", &T::secondary_action).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::launcherupdates::Notice> {
  using T = wl::launcherupdates::Notice;
  static constexpr std::string_view kName = "UpdateNotice";
  static constexpr auto kKeys = std::tuple(Key("title", &T::title), Key("message", &T::message));
};

template <>
struct wl::shell::Record<wl::launcherupdates::Status> {
  using T = wl::launcherupdates::Status;
  static constexpr std::string_view kName = "UpdateStatus";
  // The keys without OmitEmpty, such as phase, message and dialog, are there in every status,
  // while the release details, failure, progress and notice appear only when set.
  static constexpr auto kKeys = std::tuple(
      Key("channel", &T::channel), Key("availableChannels", &T::available_channels),
      Key("canChangeChannel", &T::can_change_channel), Key("enabled", &T::enabled),
      Key("currentVersion", &T::current_version), Key("latestVersion", &T::latest_version).OmitEmpty(),
      Key("releaseName", &T::release_name).OmitEmpty(), Key("releaseNotes", &T::release_notes).OmitEmpty(),
      Key("phase", &T::phase), Key("message", &T::message), Key("failure", &T::failure).OmitEmpty(),
      Key("progress", &T::progress).OmitEmpty(), Key("progressKnown", &T::progress_known).OmitEmpty(),
      Key("manualInstall", &T::manual_install).OmitEmpty(), Key("notice", &T::notice).OmitEmpty(),
      Key("dialog", &T::dialog));
};

template <>
struct wl::shell::Record<wl::launcherupdates::CheckResult> {
  using T = wl::launcherupdates::CheckResult;
  static constexpr std::string_view kName = "UpdateCheckResult";
  // No key is optional here: revealNotice is sent when false too.
  static constexpr auto kKeys = std::tuple(Key("status", &T::status), Key("outcome", &T::outcome),
                                           Key("dialog", &T::dialog), Key("revealNotice", &T::reveal_notice));
};
