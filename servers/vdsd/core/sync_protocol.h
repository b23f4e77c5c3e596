// The content-synchronisation protocol on the wire: the object identifiers of its request
// control, its two response controls and its intermediate message, the request modes, the
// entry states, the tags of the message's choices, and the mode bits a parsed request leaves in
// the operation's control-state byte. The provider overlay and the replication consumer both
// speak it through these names.
//
// Part of core/. Includes nothing; any part of the server may include it.
#pragma once

inline constexpr char VDS_SYNC_REQUEST_OID[] = "1.3.6.1.4.1.4203.1.9.1.1";
inline constexpr char VDS_SYNC_STATE_OID[] = "1.3.6.1.4.1.4203.1.9.1.2";
inline constexpr char VDS_SYNC_DONE_OID[] = "1.3.6.1.4.1.4203.1.9.1.3";
inline constexpr char VDS_SYNC_INFO_OID[] = "1.3.6.1.4.1.4203.1.9.1.4";

// Request modes (the ENUMERATED of the request control); 2 is reserved and refused.
inline constexpr int VDS_SYNC_REFRESH_ONLY = 1;
inline constexpr int VDS_SYNC_RESERVED_MODE = 2;
inline constexpr int VDS_SYNC_REFRESH_AND_PERSIST = 3;

// Entry states (the ENUMERATED of the state control).
inline constexpr int VDS_SYNC_PRESENT = 0;
inline constexpr int VDS_SYNC_ADD = 1;
inline constexpr int VDS_SYNC_MODIFY = 2;
inline constexpr int VDS_SYNC_DELETE = 3;
// A queued change that only moves the consumer's cookie forward (never on the wire as a state).
inline constexpr int VDS_SYNC_NEW_COOKIE = 4;

// The choices of the sync info message, by their first tag.
inline constexpr unsigned VDS_SYNC_INFO_NEW_COOKIE = 0x80;
inline constexpr unsigned VDS_SYNC_INFO_REFRESH_DELETE = 0xa1;
inline constexpr unsigned VDS_SYNC_INFO_REFRESH_PRESENT = 0xa2;
inline constexpr unsigned VDS_SYNC_INFO_ID_SET = 0xa3;

// The mode bits above the criticality bits of the sync control's state byte.
inline constexpr int VDS_SYNC_MODE_REFRESH = 0x10;
inline constexpr int VDS_SYNC_MODE_PERSIST = 0x20;
inline constexpr int VDS_SYNC_MODE_MASK = 0x30;

// The result code that asks a consumer to refresh from scratch (e-syncRefreshRequired).
inline constexpr int VDS_SYNC_REFRESH_REQUIRED = 0x1000;
