// The application identifier: one reverse-domain name wherever the system needs one. It names the
// data and configuration folders, the keyring item's service, the native-messaging host manifest
// and the host that the Thunderbird add-on connects to (a native-messaging host name must match
// \w+(\.\w+)*, so it holds only letters, digits, "_" and dots).
#pragma once

namespace orlix_about {

inline constexpr char kApplicationId[] = "org.orlixoffice.mail";

// The Thunderbird add-on's id: its manifest, the host manifest's "allowed_extensions" and the
// installed package's file name must all carry this same value.
inline constexpr char kAddonId[] = "bridge@mail.orlixoffice.org";

}  // namespace orlix_about
