// The build's settings, compiled into the program as constants at configure
// time (CMake cache values of the same names, WL_...): nothing is read or
// decoded at run time.
//
//   kVersion                    the launcher's version (WL_LAUNCHER_VERSION)
//   kImageRepository            the server image's repository on the publisher's registry
//   kHeadlessReleaseUrl         the release service's folder of server-image manifests
//   kHeadlessReleasePublicKey   the publisher's Ed25519 key for them, standard base64
//   kReleaseRegistryHost        the registry host every release repository must name
//   kLauncherUpdateManifestUrl  the stable channel's launcher update manifest
//   kLauncherUpdatePublicKey    the publisher's public-key file for launcher updates, base64
//   kExtraTrustAnchors          PEM text of CAs the HTTPS clients trust beside the system's
//                               (the demo stack's CA); "" trusts the system's alone
//   kMinimumEngineMajor         the oldest Docker engine major version accepted (28)
//
// Release values are empty unless the build sets them, which turns downloads
// and launcher updates off.
#pragma once

#include "launcher/buildconfig/constants.h"
