#pragma once
// This device's own Navix id, as the device's general library reports it: by it a sign-in to
// another device recognises a target that is this device.

// Buffers as the device's library takes them: a Navix id of at most 32 characters and its
// NUL, and the device's WAN address (not kept on this machine).
inline constexpr int kNavixIdBufferSize = 33;
inline constexpr int kWanIpBufferSize = 64;

// The id recorded when this device last reported itself: platform.json "navix_id". Fills
// `navix` with it (NUL-terminated) and leaves `wanIp` empty; returns 0. Without an id (no
// key, an empty one, one too long for the buffer) or without a readable platform.json both
// buffers stay empty and a negative errno is returned (-ENOENT, -ENAMETOOLONG, -EINVAL).
int Get_Recorded_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize],
                                  char (&wanIp)[kWanIpBufferSize]);
// The id as the device-address service knows it now. This machine has no other source than
// the recorded one, so it answers the same.
int Get_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize], char (&wanIp)[kWanIpBufferSize]);
