// The page's view of the host's records, written by orvane-bindgen from
// the records' own declarations. Do not edit: regenerate instead.

/**
 * Everything the app needs to build its engine, plus app preferences.
 */
export type AppConfig = {
  /**
   * The relay's origin, for example `https://relay.example.com`.
   */
  relayUrl: string;
  /**
   * The relay's public key: 64 hex characters.
   */
  relayId: string;
  /**
   * The relay deployment's SFU, where calls run. Absent: no calls.
   */
  sfu: SfuConfig | null;
  /**
   * Whether the app checks for updates on its own.
   */
  autoCheckUpdates: boolean;
};

/**
 * Where the SFU is and the certificate it is known by.
 */
export type SfuConfig = {
  /**
   * A host name or IP address and a port, as the relay announces it:
   * `sfu.example.com:4433`, `192.0.2.10:4433`, `[2001:db8::10]:4433`.
   */
  addr: string;
  /**
   * The SFU's certificate, DER, in standard base64.
   */
  certDerB64: string;
};

/**
 * Counts across the relay (`GET /v1/admin/stats`).
 */
export type AdminStatsDto = {
  relayVersion: string;
  uptimeMs: number;
  accounts: number;
  /**
   * Distinct identities with a live session (sessions last minutes).
   */
  signedInNow: number;
  suspended: number;
  blobs: number;
  blobBytes: number;
  mailboxMessages: number;
  groups: number;
  sfuAddr: string | null;
  /**
   * Whether `ORVANE_OWNER` names the owner by key rather than username.
   */
  ownerPinned: boolean;
};

/**
 * The owner's announcement, plain text. `id` (16 hex characters) is what
 * a dismissal is remembered by.
 */
export type AnnouncementDto = {
  id: string;
  text: string;
  level: AnnouncementLevelDto;
  postedAtMs: number;
};

/**
 * How an announcement is shown.
 */
export type AnnouncementLevelDto =
  | "info"
  | "warning";

/**
 * A suspended account: its key, and the username it keeps meanwhile.
 */
export type SuspendedAccountDto = {
  identity: string;
  username: string | null;
};

/**
 * A file attached to a received message, without the secrets to fetch it:
 * `download_file` saves it by `index`.
 */
export type AttachmentDto = {
  /**
   * Its place among the message's attachments.
   */
  index: number;
  /**
   * The name the sender gave. Show it as text only.
   */
  name: string;
  /**
   * `name` made fit to save a file under (see [`safe_file_name`]): the save
   * dialog's suggestion.
   */
  safeName: string;
  /**
   * The file's size in bytes: what a download writes.
   */
  size: number;
  /**
   * The media type the sender gave, as a lowercase `type/subtype`, or
   * `application/octet-stream` if it was not one.
   */
  mediaType: string;
  /**
   * Whether it may be shown inline: only PNG, JPEG, GIF and WebP.
   */
  previewable: boolean;
};

/**
 * What a message says: its text, a GIF and the files attached to it.
 */
export type ContentDto = {
  text: string;
  gif: GifDto | null;
  attachments: AttachmentDto[];
};

/**
 * A custom emoji by where it is from: a server, and its shortcode there
 * (the emoji's name in that server's registry).
 */
export type EmojiPickDto = {
  server: string;
  shortcode: string;
};

/**
 * A GIF from the relay's search. Its preview and media are relay paths,
 * which `gif_media` fetches; anything else it refuses.
 */
export type GifDto = {
  id: string;
  preview: string;
  media: string;
  width: number;
  height: number;
};

/**
 * What to send: text, a GIF, uploaded files and the custom emoji the text
 * uses.
 */
export type NewContentDto = {
  text: string;
  gif: GifDto | null;
  /**
   * Upload ids from `upload_file`, in the order to attach them. Sending
   * spends them.
   */
  attachments: string[];
  /**
   * The custom emoji the text refers to by `:shortcode:`.
   */
  emoji: EmojiPickDto[];
};

/**
 * A file uploaded and ready to attach.
 */
export type UploadDto = {
  /**
   * What [`NewContentDto::attachments`] names it by. Good until it is sent,
   * or the vault locks, the identity changes or this device signs out.
   */
  uploadId: string;
  /**
   * The file's name, as recipients will see it.
   */
  name: string;
  size: number;
  /**
   * The media type recipients are told, from the name's extension.
   */
  mediaType: string;
};

/**
 * Call and voice state in a room.
 */
export type CallEventDto =
  | {
      type: "joined";
      room: string;
      who: string;
    }
  | {
      type: "left";
      room: string;
      who: string;
    }
  /**
   * Someone started a call in `room`; it can be joined.
   */
  | {
      type: "invited";
      room: string;
      from: string;
    }
  /**
   * Warning: an invite to a call on another SFU was ignored.
   */
  | {
      type: "inviteRefused";
      room: string;
      from: string;
    }
  /**
   * Warning: `claimant` claimed a slot `holder` already holds.
   */
  | {
      type: "slotContested";
      room: string;
      slot: number;
      holder: string;
      claimant: string;
    }
  /**
   * This device's own call in `room` is over.
   */
  | {
      type: "ended";
      room: string;
    }
  | {
      type: "voice";
      room: string;
      who: string;
      muted: boolean;
      deafened: boolean;
      speaking: boolean;
    };

/**
 * What accepting a Trusted Friend means, shown before the user accepts.
 */
export type ConsentWarningDto = {
  peer: string;
  /**
   * Accepting gives the peer this device's IP address.
   */
  exposesIp: boolean;
  /**
   * Key of the warning text.
   */
  textKey: string;
};

/**
 * A custom emoji as a message refers to it.
 */
export type CustomEmojiDto = {
  /**
   * The server the emoji belongs to.
   */
  server: string;
  id: string;
  animated: boolean;
  sticker: boolean;
};

/**
 * A custom emoji a message's text uses, under its shortcode.
 */
export type EmojiUseDto = {
  shortcode: string;
  emoji: CustomEmojiDto;
};

/**
 * Something the frontend should hear about.
 */
export type EventDto =
  /**
   * Someone asked to be this identity's friend.
   */
  | {
      type: "friendRequest";
      from: string;
      username: string;
    }
  /**
   * A request this identity made was accepted.
   */
  | {
      type: "friendAccepted";
      identity: string;
    }
  /**
   * A friend ended the friendship, or withdrew or declined a request.
   */
  | {
      type: "friendRemoved";
      identity: string;
    }
  | {
      type: "trust";
      event: TrustEventDto;
    }
  /**
   * A message arrived or changed in `room`.
   */
  | {
      type: "message";
      room: string;
      message: MessageDto;
    }
  /**
   * A room's membership, name or settings changed.
   */
  | {
      type: "roomChanged";
      room: string;
    }
  /**
   * Members joined or left a group.
   */
  | {
      type: "groupMembersChanged";
      room: string;
      added: string[];
      removed: string[];
    }
  /**
   * Warning: a Welcome into a group could not be opened.
   */
  | {
      type: "welcomeUnreadable";
      room: string;
    }
  /**
   * A server's structure, roles or members changed.
   */
  | {
      type: "serverChanged";
      server: string;
    }
  /**
   * Warning: a commit removed someone it had no standing to remove.
   */
  | {
      type: "commitRefused";
      room: string;
    }
  /**
   * Warning: this device's copy of a server's log was incomplete.
   */
  | {
      type: "serverLogTruncated";
      server: string;
    }
  /**
   * Warning: a server's log did not replay; the join is over.
   */
  | {
      type: "serverJoinAborted";
      server: string;
    }
  /**
   * A file transfer moved.
   */
  | {
      type: "transferProgress";
      transfer: string;
      doneBytes: number;
      totalBytes: number;
    }
  | {
      type: "call";
      event: CallEventDto;
    }
  /**
   * Progress of linking another device.
   */
  | {
      type: "linkProgress";
      stage: LinkStageDto;
    }
  /**
   * How a direct message's or group's traffic travels changed: what
   * `room_transport` reports for `room` now. `route` is its route.
   */
  | {
      type: "transportChanged";
      room: string;
      route: RouteDto;
      transport: RoomTransportDto;
    }
  /**
   * Events were missed (the receiver fell behind, or the engine was
   * replaced): refetch everything instead of waiting for them.
   */
  | { type: "resync" }
  /**
   * The tray's Lock was chosen: cover the screen with the Unlock gate at
   * once, save what is pending, then call `lock_session`. If that call
   * has not come within 2 s, the app locks by itself and sends `resync`.
   */
  | { type: "lockRequested" }
  /**
   * An engine event this build of the bridge does not know. Ignore it.
   */
  | { type: "unknown" };

/**
 * Where a device link has got to.
 */
export type LinkStageDto =
  | "waiting"
  | "handshaking"
  | "transferring"
  | "done"
  | "failed";

/**
 * How a message looks after every operation known so far.
 */
export type MessageDto = {
  id: string;
  author: string;
  sent: StampDto;
  /**
   * The text, or `null` once the message is deleted. The same as
   * `content.text`.
   */
  text: string | null;
  /**
   * The text, GIF and attachments, or `null` once the message is
   * deleted. A message this build cannot read has empty content.
   */
  content: ContentDto | null;
  /**
   * The message this one answers.
   */
  replyTo: string | null;
  edited: boolean;
  /**
   * The custom emoji the text refers to; a shortcode not listed here is
   * plain text.
   */
  emoji: EmojiUseDto[];
  /**
   * Reactions, by emoji.
   */
  reactions: ReactionDto[];
  pinned: boolean;
};

/**
 * Everyone who reacted with one emoji.
 */
export type ReactionDto = {
  /**
   * The emoji, or a custom emoji's shortcode.
   */
  emoji: string;
  by: string[];
  /**
   * The custom emoji behind the reaction, if it kept one.
   */
  custom: CustomEmojiDto | null;
};

/**
 * How a room's traffic travels now, as the route strip shows it: who can
 * see this device's address.
 */
export type RoomTransportDto =
  /**
   * End-to-end encrypted through the relay; nobody in the room sees this
   * device's address.
   */
  | { type: "relayed" }
  /**
   * Over a live peer-to-peer link: the peer sees this device's address.
   */
  | { type: "direct" }
  /**
   * Direct, but through a relay server of the peer-to-peer transport:
   * still end-to-end encrypted, and files are limited to `capBytes` until it
   * is direct again.
   */
  | {
      type: "fellBack";
      capBytes: number;
    }
  /**
   * A server's private channel: relayed, and readable only by those its
   * permissions let in.
   */
  | { type: "private" };

/**
 * How a room's messages travel.
 */
export type RouteDto =
  | "direct"
  | "relayed";

/**
 * When and where a message was sent: its hybrid logical clock stamp.
 * Stamps are ordered by wall time, then counter, then device.
 */
export type StampDto = {
  /**
   * Milliseconds since the Unix epoch, by the sender's clock.
   */
  wallMs: number;
  counter: number;
  device: string;
};

/**
 * Trusted Friend handshake events.
 */
export type TrustEventDto =
  /**
   * Someone asked to become a Trusted Friend. Show the warning first.
   */
  | {
      type: "incomingRequest";
      warning: ConsentWarningDto;
    }
  /**
   * Both sides now hold each other's token.
   */
  | {
      type: "mutual";
      peer: string;
    }
  /**
   * The peer withdrew trust.
   */
  | {
      type: "revoked";
      peer: string;
    }
  /**
   * A mutual friend's endpoint restarted and sent its new address.
   */
  | {
      type: "addressUpdated";
      peer: string;
    };

/**
 * One entry of the friend list: a friend, or a request either way.
 */
export type FriendDto = {
  identity: string;
  username: string;
  state: FriendStateDto;
};

/**
 * How far a friendship has got.
 */
export type FriendStateDto =
  /**
   * This identity asked; no answer yet.
   */
  | "outgoingPending"
  /**
   * They asked; waiting for this identity to accept.
   */
  | "incomingPending"
  | "friends";

/**
 * One identity of the account.
 */
export type IdentityDto = {
  /**
   * 0 is the main identity; 1 and 2 are burners.
   */
  index: number;
  identity: string;
  username: string;
  /**
   * Whether this is the identity the app is acting as.
   */
  active: boolean;
};

/**
 * The active identity's profile as peers receive it, with what the
 * settings screens need to edit it.
 */
export type ProfileDto = {
  identity: string;
  username: string;
  displayName: string;
  /**
   * BLAKE3 hash of the profile picture, hex.
   */
  avatar: string | null;
  /**
   * BLAKE3 hash of the animated banner, hex.
   */
  banner: string | null;
  /**
   * Theme colours, `#RRGGBB`.
   */
  theme: string[] | null;
  font: string | null;
};

/**
 * Someone's profile as this device shows it
 */
export type PublicProfileDto = {
  identity: string;
  username: string;
  displayName: string;
  /**
   * BLAKE3 hash of the profile picture, hex; `avatar_of` fetches it.
   */
  avatar: string | null;
  /**
   * BLAKE3 hash of the animated banner, hex.
   */
  banner: string | null;
  /**
   * Theme colours, `#RRGGBB`.
   */
  theme: string[] | null;
  font: string | null;
};

/**
 * A relay's description, signed by the key its id names. The fields are
 * those `AppConfig` saves, so the first-run screen saves them as they are.
 */
export type RelayProbeDto = {
  /**
   * The relay's public key: 64 hex characters.
   */
  relayId: string;
  /**
   * The first 16 hex characters of the id in groups of four
   * (`a3f9 71c2 5b0e 44d8`), for the user to compare.
   */
  fingerprint: string;
  /**
   * The deployment's SFU, or `null` if it runs no calls.
   */
  sfu: SfuConfig | null;
  /**
   * The owner's announcement for everyone, or `null`. Plain text: show
   * it as it is, never as markup or links.
   */
  announcement: AnnouncementDto | null;
};

/**
 * A group direct message this device is in or has left.
 */
export type GroupDto = {
  room: string;
  name: string;
  /**
   * Everyone in the group, this identity included; empty once left.
   */
  members: string[];
  /**
   * Whether this device is still in the group.
   */
  active: boolean;
};

/**
 * The newest message in a room: enough to order rooms and to set a read
 * marker, nothing of what it says.
 */
export type LastMessageDto = {
  id: string;
  sent: StampDto;
  author: string;
};

/**
 * How far the user has read in a room: the stamp of the last message
 * read, as `room_summaries` reported it in `last.sent`.
 */
export type ReadMarkerDto = {
  roomId: string;
  sent: StampDto;
};

/**
 * A room the user is in, summarised for the sidebar.
 */
export type RoomSummaryDto = {
  roomId: string;
  /**
   * Messages from others sent after the room's read marker (all of
   * them with no marker), not counting deleted ones.
   */
  unread: number;
  /**
   * The newest message, deleted or not; `null` in an empty room.
   */
  last: LastMessageDto | null;
};

/**
 * A channel, as this identity may see it.
 */
export type ChannelDto = {
  /**
   * The room its messages are in.
   */
  id: string;
  name: string;
  kind: ChannelKindDto;
  parent: string | null;
  private: boolean;
  /**
   * What this identity may do in it.
   */
  permissions: number;
  pinned: string[];
};

/**
 * What a channel is for.
 */
export type ChannelKindDto =
  | "text"
  | "voice"
  | "screen";

/**
 * A custom emoji or sticker in a server's registry.
 */
export type EmojiDto = {
  id: string;
  name: string;
  animated: boolean;
  sticker: boolean;
  /**
   * The hash of its image, hex.
   */
  blob: string;
};

/**
 * A member of the server.
 */
export type MemberDto = {
  identity: string;
  /**
   * The roles held, the implicit Member role included.
   */
  roles: string[];
  permissions: number;
};

/**
 * A role: one of the four built in (Owner, Admin, Moderator, Member) or
 * the server's own.
 */
export type RoleDto = {
  id: string;
  name: string;
  permissions: number;
  builtIn: boolean;
};

/**
 * A server this device is in or has been in.
 */
export type ServerInfoDto = {
  server: string;
  name: string;
  /**
   * Whether this device is still in the server.
   */
  active: boolean;
  /**
   * Whether the server's log has arrived (a newcomer waits for it).
   */
  ready: boolean;
};

/**
 * A server as this identity sees it. Private channels it cannot read are
 * not in it.
 */
export type ServerViewDto = {
  id: string;
  name: string;
  owner: string;
  channels: ChannelDto[];
  roles: RoleDto[];
  members: MemberDto[];
  banned: string[];
  /**
   * What this identity may do in the server as a whole.
   */
  myPermissions: number;
  /**
   * Whether this device is still in the server.
   */
  active: boolean;
};

/**
 * One of the account's active devices.
 */
export type DeviceDto = {
  id: string;
  /**
   * Whether this is the device the app runs on.
   */
  thisDevice: boolean;
};

/**
 * What the engine can currently do. Before configuration there is no
 * engine: `engine_state` fails with `not_configured` instead.
 */
export type EngineStateDto =
  /**
   * No account on this device: sign up, sign in or link.
   */
  | { type: "noVault" }
  /**
   * An account exists and is locked: unlock.
   */
  | { type: "locked" }
  | {
      type: "unlocked";
      identity: string;
      device: string;
      /**
       * Whether the relay knows this device.
       */
      relayRegistered: boolean;
      /**
       * Whether this is a linked device, without the master seed: what
       * only the main device may do (the password, recovery, new
       * identities) fails here with `not_on_linked_device`.
       */
      linkedDevice: boolean;
    };

/**
 * A pairing code for linking another device, shown on this one.
 */
export type PairingDto = {
  /**
   * The code to type on the new device, in groups of four.
   */
  code: string;
  /**
   * When the code stops working, in milliseconds since the Unix epoch.
   */
  expiresAtMs: number;
};

/**
 * The session after signing up, signing in, unlocking, linking or
 * switching identity.
 */
export type SessionDto = {
  identity: string;
  /**
   * The active identity's device id on this installation.
   */
  device: string;
  /**
   * The current public username.
   */
  username: string;
  /**
   * Whether a relay session was established.
   */
  online: boolean;
  /**
   * Whether the relay holds the account's name and password, so it can
   * be signed in to from a new device.
   */
  passwordAccount: boolean;
};

/**
 * What signing up returns. The recovery phrase exists nowhere else: the UI
 * shows it once and lets it go.
 */
export type SignUpDto = {
  session: SessionDto;
  /**
   * The 12 words, in order.
   */
  recoveryPhrase: string[];
};

/**
 * Which way a link to a Trusted Friend travels.
 */
export type PathKindDto =
  /**
   * Straight between the two devices.
   */
  | "direct"
  /**
   * Through a relay, because no direct path was found (yet).
   */
  | "relayFallback";

/**
 * Where the Trusted Friend handshake with one peer stands.
 */
export type TrustStateDto =
  | "none"
  /**
   * This identity asked; waiting for the peer to accept.
   */
  | "outgoingPending"
  /**
   * The peer asked; waiting for this identity to accept, after the warning.
   */
  | "incomingPending"
  /**
   * This identity accepted and sent its token; waiting for theirs.
   */
  | "awaitingReciprocation"
  /**
   * Both hold the other's token.
   */
  | "mutual";

/**
 * The error every command returns.
 */
export type AppError = {
  code: number;
  kind: string;
  message: string;
  field: ErrorField | null;
};

/**
 * The form input an error belongs to.
 */
export type ErrorField =
  | "accountName"
  | "username"
  | "password"
  | "recoveryPhrase"
  | "code";
