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
    }
  /**
   * Nobody is left in the call in `room`; an invitation to it is void.
   */
  | {
      type: "emptied";
      room: string;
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
 * Where a message of yours stands while the relay has not confirmed it.
 */
export type DeliveryDto = {
  /**
   * Sending it ended: the relay refused it for good, or kept failing for
   * hours. It can be sent again or removed (deleted for everyone when
   * others may have it). Otherwise it is still being sent, and is sent
   * again, with growing waits, until the relay answers.
   */
  failed: boolean;
  /**
   * An earlier try may have reached the relay: others may have it.
   */
  maybeDelivered: boolean;
  /**
   * Deleting it for everyone was refused: it can also be removed from
   * this device only.
   */
  deleteRefused: boolean;
  /**
   * Why sending it ended; `null` while it is being sent.
   */
  error: AppError | null;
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
   * A friend entry went away: a friendship ended, or a request was
   * withdrawn or declined, by this identity or by the other person.
   */
  | {
      type: "friendRemoved";
      identity: string;
      /**
       * Who removed it.
       */
      by: FriendRemoverDto;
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
      /**
       * False: a change this identity asked for, whose answer did not say
       * whether it was made, was never taken by the relay and is dropped;
       * `added` and `removed` are whom it would have changed. Show it where
       * the change was asked for.
       */
      made: boolean;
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
   * The account's active devices changed (one signed in, was linked or was
   * revoked elsewhere): `list_devices` answers the new list.
   */
  | { type: "ownDevicesChanged" }
  /**
   * A sync pass found the relay's announcement changed: probe the relay
   * again to show the current one.
   */
  | { type: "announcementChanged" }
  /**
   * A sign-in while the session stayed open found what the user must be
   * told (the password changed on another device): show it as the
   * session answer's `notice` is shown. Told once; the session answers
   * carry it from now on.
   */
  | {
      type: "accountNotice";
      notice: AccountNoticeDto;
      /**
       * As the session answer's `lost`.
       */
      lost: LostDto[];
    }
  /**
   * Warning: `count` messages that `sender` sent to the room never reached
   * this device. Each replaces what was told of that sender in the room;
   * 0: none is missing any more. `sender` all zeros: messages after a
   * change to the room that this device has not read, whose senders no
   * one can tell. Show it in the room.
   */
  | {
      type: "messagesMissing";
      room: string;
      sender: string;
      count: number;
    }
  /**
   * A friend's profile changed (a new username, display name or picture):
   * `list_friends` and `profile_of` answer the new one.
   */
  | {
      type: "profileChanged";
      identity: string;
    }
  /**
   * Warning: this device gave up sending `step` for `identity` in the direct
   * room `room`: the relay refused it for good, or kept refusing it for a
   * week. Told once: say what did not happen and what to do.
   */
  | {
      type: "stepGivenUp";
      step: GivenUpStepDto;
      /**
       * The friend; empty for a copy whose friend is no longer listed.
       */
      identity: string;
      /**
       * Their username as this device held it.
       */
      username: string;
      room: string;
      /**
       * A request or an acceptance that never left this device was taken
       * back: the friend list shows it so. Otherwise they may hold it.
       */
      undone: boolean;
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
   * The relay refused this account as suspended or this device as revoked
   * (`kind` is `relay_account_suspended` or `relay_device_revoked`), and
   * the app has locked: leave the signed-in screens and say why.
   */
  | {
      type: "sessionRefused";
      kind: string;
    }
  /**
   * What the app last heard of the relay: `reachable` is false when a
   * background pass or a post could not reach it (or it held a post past
   * its first try), true when a background pass went through. Show the
   * relay as offline, or as back, from it.
   */
  | {
      type: "relayState";
      reachable: boolean;
    }
  /**
   * An engine event this build of the bridge does not know. Ignore it.
   */
  | { type: "unknown" };

/**
 * Who took a friend entry away.
 */
export type FriendRemoverDto =
  /**
   * This identity, on this device or another of its own devices.
   */
  | "thisAccount"
  /**
   * The other person: they withdrew, declined or ended.
   */
  | "them";

/**
 * What this device stopped sending for good.
 */
export type GivenUpStepDto =
  /**
   * Its acceptance of the friend's request.
   */
  | "acceptance"
  /**
   * Its friend request.
   */
  | "request"
  /**
   * Its removal of the friend: they may still list this identity as a friend.
   */
  | "removal"
  /**
   * The copy of a message it sent, for this identity's other devices.
   */
  | "ownCopy";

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
  /**
   * `null` once the relay took the message, and for everyone else's;
   * else how far this device got with sending it.
   */
  delivery: DeliveryDto | null;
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
   * A live peer-to-peer link is open: the peer sees this device's address.
   * Messages still travel through the relay, end-to-end encrypted.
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
 * Whether a room has a live peer-to-peer link. Its messages travel
 * through the relay either way.
 */
export type RouteDto =
  /**
   * A link is open: the peer sees this device's address.
   */
  | "direct"
  /**
   * No link: nobody in the room sees this device's address.
   */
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
    }
  /**
   * Another device of this account asked or answered the peer. Read the trust state and the pending requests again.
   */
  | {
      type: "ownStep";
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
 * A group, or a server, that friends were just added to (a server's room
 * is the server's id), and those of them who could not be added yet
 * because none of their devices can be reached.
 */
export type GroupAdditionDto = {
  room: string;
  /**
   * Identities left out, in ascending order; empty when everyone was added.
   */
  leftOut: string[];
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
  /**
   * Who took this identity out of the group, for a group it did not
   * leave by its own choice.
   */
  removedBy: string | null;
  /**
   * Whether this device's copy of the group is damaged: not active and
   * without members until a member removes this identity and adds it
   * again.
   */
  unreadable: boolean;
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
 * A room's messages as this device holds them.
 */
export type RoomMessagesDto = {
  /**
   * Every message that reads, oldest first.
   */
  messages: MessageDto[];
  /**
   * Stored entries of the room that did not read on this device and are
   * left out of `messages`; 0 when all of them read.
   */
  unreadable: number;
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
  /**
   * Who kicked or banned this identity, for a server it left because of
   * that.
   */
  removedBy: string | null;
};

/**
 * What opening the session found out that the user must be told.
 */
export type AccountNoticeDto =
  /**
   * A password change that never finished was undone: the password just
   * typed is still the account's, here and on the relay.
   */
  | "changeUndone"
  /**
   * The password was changed or reset on another device: the relay no
   * longer takes the one this device opens with. Ask for the new one
   * (`adopt_account_password`).
   */
  | "passwordChangedElsewhere"
  /**
   * The relay never held the account, and its name now belongs to another
   * account: ask for another (`choose_account_name`).
   */
  | "nameTaken"
  /**
   * Part of what this device stored for the identity is damaged and
   * could not be read: what still reads stays usable, and what the relay
   * or the other devices hold is fetched again. Asks nothing.
   */
  | "storeDamaged";

/**
 * One of the account's active devices.
 */
export type DeviceDto = {
  id: string;
  /**
   * Whether this is the device the app runs on.
   */
  thisDevice: boolean;
  /**
   * Whether this is the device that created the account, as far as
   * the list can tell (never once a device was revoked).
   */
  createdAccount: boolean;
  /**
   * When this device first found it in the account's list (Unix ms):
   * this one when it joined, another within a sync of its joining.
   * None for a device listed before this one joined.
   */
  addedAtMs: number | null;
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
  | {
      type: "locked";
      /**
       * Whether this device heard the relay refuse it as revoked: it
       * can never open this account again, only link as a new device
       * once this copy is wiped.
       */
      revoked: boolean;
    }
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
 * A kind of what the damage lost that the user must act on.
 */
export type LostDto =
  /**
   * The Trusted Friends book: every Trusted Friend on this device.
   */
  | "trustedFriends"
  /**
   * A server's record, with nothing to make it from: the user is invited again.
   */
  | "server"
  /**
   * A message copy or a change that did not reach the other own devices.
   */
  | "ownDevices"
  /**
   * A friend or Trusted Friends step kept to be sent, that is not sent.
   */
  | "unsentStep";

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
 * The recovery phrase of an account made on this device, kept sealed here
 * until the user confirms having saved it.
 */
export type PendingPhraseDto = {
  /**
   * The 12 words in order; none once the phrase was confirmed.
   */
  recoveryPhrase: string[];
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
  /**
   * What the user must be told, or `null` for nothing.
   */
  notice: AccountNoticeDto | null;
  /**
   * With `StoreDamaged`: the kinds lost that the user must act on, each
   * told under the notice; empty for none.
   */
  lost: LostDto[];
};

/**
 * What signing up returns. This device keeps the recovery phrase sealed
 * until the user confirms having saved it (`confirm_recovery_phrase`).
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
  | "code"
  | "invite";

/**
 * A channel the page opened through the shell, as it is handed to
 * `subscribeEvents`: the shell sends what it serialises to.
 */
export type ChannelRef = { toJSON(): unknown };

/**
 * The shell's invoke: a command's name and its arguments by key. It
 * resolves with the result, or rejects with an `AppError` or the
 * bridge's own refusal text.
 */
export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * One typed function per host command.
 */
export function makeCommands(invoke: Invoke) {
  return {
    /**
     * The saved configuration, or `null` before first run.
     */
    getConfig: (): Promise<AppConfig | null> =>
      invoke<AppConfig | null>("get_config"),
    /**
     * Validates and saves the configuration and builds the engine from it.
     */
    saveConfig: (config: AppConfig): Promise<null> =>
      invoke<null>("save_config", { config }),
    /**
     * The running app's version, as the updater compares it with a release;
     * it is set in the application's configuration file.
     */
    appVersion: (): Promise<string> =>
      invoke<string>("app_version"),
    /**
     * What the engine can currently do: no account, locked, or unlocked.
     */
    engineState: (): Promise<EngineStateDto> =>
      invoke<EngineStateDto>("engine_state"),
    /**
     * Creates an account and signs this device in. The recovery phrase stays on this device until confirmed.
     */
    signUp: (accountName: string, username: string, password: string): Promise<SignUpDto> =>
      invoke<SignUpDto>("sign_up", { accountName, username, password }),
    /**
     * Signs in with the account name and password.
     */
    signIn: (accountName: string, password: string): Promise<SessionDto> =>
      invoke<SessionDto>("sign_in", { accountName, password }),
    /**
     * Opens this device's vault with its password, offline.
     */
    unlockVault: (password: string): Promise<SessionDto> =>
      invoke<SessionDto>("unlock_vault", { password }),
    /**
     * Drops every key held in memory; the vault on disk stays.
     */
    lockSession: (): Promise<null> =>
      invoke<null>("lock_session"),
    /**
     * Ends the relay session and locks.
     */
    signOut: (): Promise<null> =>
      invoke<null>("sign_out"),
    /**
     * Destroys this device's copy of the account at once.
     */
    panicWipe: (): Promise<null> =>
      invoke<null>("panic_wipe"),
    /**
     * Changes the account password, here and on the relay.
     */
    changePassword: (oldPassword: string, newPassword: string): Promise<null> =>
      invoke<null>("change_password", { oldPassword, newPassword }),
    /**
     * Sets a new password with the recovery phrase, and signs this device in.
     */
    resetPasswordWithPhrase: (accountName: string, recoveryPhrase: string, newPassword: string): Promise<SessionDto> =>
      invoke<SessionDto>("reset_password_with_phrase", { accountName, recoveryPhrase, newPassword }),
    /**
     * Takes the password set on another device as this device's too; a
     * password the relay refuses changes nothing.
     */
    adoptAccountPassword: (password: string): Promise<SessionDto> =>
      invoke<SessionDto>("adopt_account_password", { password }),
    /**
     * Gives the account another name when the relay never held it and its
     * name went to another account; `password` is the one that opens this device.
     */
    chooseAccountName: (accountName: string, password: string): Promise<SessionDto> =>
      invoke<SessionDto>("choose_account_name", { accountName, password }),
    /**
     * The recovery phrase of an account made on this device, until it is confirmed.
     */
    pendingRecoveryPhrase: (): Promise<PendingPhraseDto> =>
      invoke<PendingPhraseDto>("pending_recovery_phrase"),
    /**
     * The user has saved the recovery phrase: this device lets its copy go.
     */
    confirmRecoveryPhrase: (): Promise<null> =>
      invoke<null>("confirm_recovery_phrase"),
    /**
     * The identities the account holds, main identity first.
     */
    listIdentities: (): Promise<IdentityDto[]> =>
      invoke<IdentityDto[]>("list_identities"),
    /**
     * Adds a burner identity with its own username.
     */
    createIdentity: (username: string): Promise<IdentityDto> =>
      invoke<IdentityDto>("create_identity", { username }),
    /**
     * Acts as identity `index` from now on.
     */
    switchIdentity: (index: number): Promise<SessionDto> =>
      invoke<SessionDto>("switch_identity", { index }),
    /**
     * The active identity's devices.
     */
    listDevices: (): Promise<DeviceDto[]> =>
      invoke<DeviceDto[]>("list_devices"),
    /**
     * Cuts a device off from the account for good.
     */
    revokeDevice: (device: string): Promise<null> =>
      invoke<null>("revoke_device", { device }),
    /**
     * Makes a pairing code for linking a new device to the given identities.
     */
    startDeviceLink: (identities: number[]): Promise<PairingDto> =>
      invoke<PairingDto>("start_device_link", { identities }),
    /**
     * Waits for the new device to use the code, then links it.
     */
    completeDeviceLink: (): Promise<null> =>
      invoke<null>("complete_device_link"),
    /**
     * Drops the pairing code, ending a wait on it.
     */
    cancelDeviceLink: (): Promise<null> =>
      invoke<null>("cancel_device_link"),
    /**
     * Becomes a linked device with a code shown on another device.
     */
    linkDevice: (code: string, newPassword: string): Promise<SessionDto> =>
      invoke<SessionDto>("link_device", { code, newPassword }),
    /**
     * The active identity's profile, as peers judge it.
     */
    signedProfile: (): Promise<ProfileDto> =>
      invoke<ProfileDto>("signed_profile"),
    /**
     * Changes the public username.
     */
    changeUsername: (newUsername: string): Promise<null> =>
      invoke<null>("change_username", { newUsername }),
    /**
     * Sets the display name.
     */
    setDisplayName: (name: string): Promise<null> =>
      invoke<null>("set_display_name", { name }),
    /**
     * Sends every engine event to `channel` from now on; a later call replaces it.
     */
    subscribeEvents: (channel: ChannelRef): Promise<null> =>
      invoke<null>("subscribe_events", { channel }),
    /**
     * Asks the user called `username` to be a friend.
     */
    sendFriendRequest: (username: string): Promise<FriendDto> =>
      invoke<FriendDto>("send_friend_request", { username }),
    /**
     * Accepts the request from `identity`.
     */
    acceptFriendRequest: (identity: string): Promise<FriendDto> =>
      invoke<FriendDto>("accept_friend_request", { identity }),
    /**
     * Ends a friendship, or withdraws or declines a request.
     */
    removeFriend: (identity: string): Promise<null> =>
      invoke<null>("remove_friend", { identity }),
    /**
     * Everyone on the friend list, requests either way included.
     */
    listFriends: (): Promise<FriendDto[]> =>
      invoke<FriendDto[]>("list_friends"),
    /**
     * The user called `username`, with their verified profile, or `null`.
     */
    findUser: (username: string): Promise<ProfileDto | null> =>
      invoke<ProfileDto | null>("find_user", { username }),
    /**
     * The direct message room with `friend`.
     */
    dmRoom: (friend: string): Promise<string> =>
      invoke<string>("dm_room", { friend }),
    /**
     * Every message in `room` that reads on this device, oldest first, and how many stored entries did not.
     */
    roomMessages: (room: string): Promise<RoomMessagesDto> =>
      invoke<RoomMessagesDto>("room_messages", { room }),
    /**
     * Sends `text` into `room`, optionally as a reply; returns its id.
     */
    sendMessage: (room: string, text: string, replyTo: string | null): Promise<string> =>
      invoke<string>("send_message", { room, text, replyTo }),
    /**
     * Replaces the text of a message of yours; attachments, GIF and emoji stay.
     */
    editMessage: (room: string, message: string, text: string): Promise<null> =>
      invoke<null>("edit_message", { room, message, text }),
    /**
     * Deletes a message of yours.
     */
    deleteMessage: (room: string, message: string): Promise<null> =>
      invoke<null>("delete_message", { room, message }),
    /**
     * Sends a message of yours that failed again, under its own id.
     */
    resendMessage: (room: string, message: string): Promise<null> =>
      invoke<null>("resend_message", { room, message }),
    /**
     * Removes a message of yours that failed: for everyone when others may have it, else from this device.
     */
    discardMessage: (room: string, message: string): Promise<null> =>
      invoke<null>("discard_message", { room, message }),
    /**
     * Removes a message of yours that failed from this device only: one nobody else has, or one that could not be deleted for everyone.
     */
    removeMessageHere: (room: string, message: string): Promise<null> =>
      invoke<null>("remove_message_here", { room, message }),
    /**
     * Reacts to a message with `emoji`.
     */
    react: (room: string, message: string, emoji: string): Promise<null> =>
      invoke<null>("react", { room, message, emoji }),
    /**
     * Takes back a reaction of yours.
     */
    unreact: (room: string, message: string, emoji: string): Promise<null> =>
      invoke<null>("unreact", { room, message, emoji }),
    /**
     * Pins a message.
     */
    pin: (room: string, message: string): Promise<null> =>
      invoke<null>("pin", { room, message }),
    /**
     * Unpins a message.
     */
    unpin: (room: string, message: string): Promise<null> =>
      invoke<null>("unpin", { room, message }),
    /**
     * Starts a group with `members`, all friends; returns its room and who could not be added yet.
     */
    createGroupDm: (members: string[], name: string): Promise<GroupAdditionDto> =>
      invoke<GroupAdditionDto>("create_group_dm", { members, name }),
    /**
     * Adds friends of yours to a group; returns who could not be added yet.
     */
    addToGroup: (room: string, members: string[]): Promise<GroupAdditionDto> =>
      invoke<GroupAdditionDto>("add_to_group", { room, members }),
    /**
     * Removes members from a group.
     */
    removeFromGroup: (room: string, members: string[]): Promise<null> =>
      invoke<null>("remove_from_group", { room, members }),
    /**
     * Leaves a group.
     */
    leaveGroup: (room: string): Promise<null> =>
      invoke<null>("leave_group", { room }),
    /**
     * Everyone in a group, this identity included.
     */
    groupMembers: (room: string): Promise<string[]> =>
      invoke<string[]>("group_members", { room }),
    /**
     * Every group this device knows, left ones included.
     */
    groups: (): Promise<GroupDto[]> =>
      invoke<GroupDto[]>("groups"),
    /**
     * Makes a server owned by this identity; returns its id.
     */
    createServer: (name: string): Promise<string> =>
      invoke<string>("create_server", { name }),
    /**
     * Every server this device is, or has been, in.
     */
    servers: (): Promise<ServerInfoDto[]> =>
      invoke<ServerInfoDto[]>("servers"),
    /**
     * The server as this identity sees it now.
     */
    serverState: (server: string): Promise<ServerViewDto> =>
      invoke<ServerViewDto>("server_state", { server }),
    /**
     * Makes a channel; returns its id, the room its messages are in.
     * (`is_private`: `private` is reserved in TypeScript.)
     */
    createChannel: (server: string, name: string, kind: ChannelKindDto, isPrivate: boolean, parent: string | null): Promise<string> =>
      invoke<string>("create_channel", { server, name, kind, isPrivate, parent }),
    renameChannel: (server: string, channel: string, name: string): Promise<null> =>
      invoke<null>("rename_channel", { server, channel, name }),
    /**
     * Deletes a channel, which must have no channels under it.
     */
    deleteChannel: (server: string, channel: string): Promise<null> =>
      invoke<null>("delete_channel", { server, channel }),
    /**
     * Makes a role with a permission bit set; returns its id.
     */
    createRole: (server: string, name: string, permissions: number): Promise<string> =>
      invoke<string>("create_role", { server, name, permissions }),
    setRolePermissions: (server: string, role: string, permissions: number): Promise<null> =>
      invoke<null>("set_role_permissions", { server, role, permissions }),
    assignRole: (server: string, member: string, role: string): Promise<null> =>
      invoke<null>("assign_role", { server, member, role }),
    unassignRole: (server: string, member: string, role: string): Promise<null> =>
      invoke<null>("unassign_role", { server, member, role }),
    /**
     * Sets what `role` is allowed and denied in `channel` (bit sets).
     */
    setOverride: (server: string, channel: string, role: string, allow: number, deny: number): Promise<null> =>
      invoke<null>("set_override", { server, channel, role, allow, deny }),
    /**
     * Puts a member out of the server.
     */
    kick: (server: string, member: string): Promise<null> =>
      invoke<null>("kick", { server, member }),
    /**
     * Puts a member out until unbanned.
     */
    ban: (server: string, member: string): Promise<null> =>
      invoke<null>("ban", { server, member }),
    /**
     * Lets a banned identity be added again.
     */
    unban: (server: string, member: string): Promise<null> =>
      invoke<null>("unban", { server, member }),
    /**
     * Adds friends of yours to a server; returns who could not be added yet.
     */
    addToServer: (server: string, members: string[]): Promise<GroupAdditionDto> =>
      invoke<GroupAdditionDto>("add_to_server", { server, members }),
    /**
     * Makes an invite to `server`; returns its token.
     */
    createInvite: (server: string, expiresAtMs: number, maxUses: number | null): Promise<string> =>
      invoke<string>("create_invite", { server, expiresAtMs, maxUses }),
    /**
     * Asks to join the server an invite token is for; returns that server's id.
     */
    joinServer: (inviteToken: string): Promise<string> =>
      invoke<string>("join_server", { inviteToken }),
    /**
     * Adds an emoji or sticker whose image hashes to `blob`; returns its id.
     */
    addEmoji: (server: string, name: string, animated: boolean, sticker: boolean, blob: string): Promise<string> =>
      invoke<string>("add_emoji", { server, name, animated, sticker, blob }),
    removeEmoji: (server: string, emoji: string): Promise<null> =>
      invoke<null>("remove_emoji", { server, emoji }),
    /**
     * The server's custom emoji and stickers.
     */
    serverEmoji: (server: string): Promise<EmojiDto[]> =>
      invoke<EmojiDto[]>("server_emoji", { server }),
    /**
     * Asks `peer` to become a Trusted Friend.
     */
    requestTrustedFriend: (peer: string): Promise<TrustStateDto> =>
      invoke<TrustStateDto>("request_trusted_friend", { peer }),
    /**
     * The consent warnings of the requests waiting for an answer.
     */
    pendingTrustRequests: (): Promise<ConsentWarningDto[]> =>
      invoke<ConsentWarningDto[]>("pending_trust_requests"),
    /**
     * Accepts `peer`'s request; call only after showing the warning.
     */
    acceptTrustedFriend: (peer: string): Promise<TrustStateDto> =>
      invoke<TrustStateDto>("accept_trusted_friend", { peer }),
    /**
     * Ends trust with `peer` at once.
     */
    revokeTrustedFriend: (peer: string): Promise<null> =>
      invoke<null>("revoke_trusted_friend", { peer }),
    /**
     * Where the handshake with `peer` stands.
     */
    trustState: (peer: string): Promise<TrustStateDto> =>
      invoke<TrustStateDto>("trust_state", { peer }),
    /**
     * Opens a link to a mutual Trusted Friend.
     */
    connectTrustedFriend: (peer: string): Promise<PathKindDto> =>
      invoke<PathKindDto>("connect_trusted_friend", { peer }),
    /**
     * Starts a call in `room` on the configured SFU and joins it.
     */
    startCall: (room: string): Promise<null> =>
      invoke<null>("start_call", { room }),
    /**
     * Joins the call someone invited this device to in `room`.
     */
    joinCall: (room: string): Promise<null> =>
      invoke<null>("join_call", { room }),
    /**
     * Leaves the call in `room`.
     */
    leaveCall: (room: string): Promise<null> =>
      invoke<null>("leave_call", { room }),
    /**
     * Tells the others in the call how this device's voice is.
     */
    setVoiceState: (room: string, muted: boolean, deafened: boolean, speaking: boolean): Promise<null> =>
      invoke<null>("set_voice_state", { room, muted, deafened, speaking }),
    /**
     * Who is in this device's call, apart from this device.
     */
    callParticipants: (): Promise<string[]> =>
      invoke<string[]>("call_participants"),
    /**
     * The room of the call this device is in, or `null`.
     */
    currentCall: (): Promise<string | null> =>
      invoke<string | null>("current_call"),
    /**
     * Shows the tray icon for the app's state: a dot when there is `unread`,
     * dimmed when `locked`. Does nothing where there is no tray.
     */
    setTrayState: (unread: boolean, locked: boolean): Promise<null> =>
      invoke<null>("set_tray_state", { unread, locked }),
    /**
     * What the relay at `url` says about itself, for the first run.
     */
    probeRelay: (url: string): Promise<RelayProbeDto> =>
      invoke<RelayProbeDto>("probe_relay", { url }),
    /**
     * Counts across the relay. Owner only.
     */
    adminStats: (): Promise<AdminStatsDto> =>
      invoke<AdminStatsDto>("admin_stats"),
    /**
     * Suspends the account holding `username`, or lifts its suspension. Owner only.
     */
    adminSetSuspended: (username: string, suspended: boolean): Promise<null> =>
      invoke<null>("admin_set_suspended", { username, suspended }),
    /**
     * The suspended accounts. Owner only.
     */
    adminSuspended: (): Promise<SuspendedAccountDto[]> =>
      invoke<SuspendedAccountDto[]>("admin_suspended"),
    /**
     * Replaces the announcement every app shows. Owner only.
     */
    adminSetAnnouncement: (text: string, level: AnnouncementLevelDto): Promise<AnnouncementDto> =>
      invoke<AnnouncementDto>("admin_set_announcement", { text, level }),
    /**
     * Clears the announcement. Owner only.
     */
    adminClearAnnouncement: (): Promise<null> =>
      invoke<null>("admin_clear_announcement"),
    /**
     * What to show for `identity`; `null` if they have no profile.
     */
    profileOf: (identity: string): Promise<PublicProfileDto | null> =>
      invoke<PublicProfileDto | null>("profile_of", { identity }),
    /**
     * `identity`'s profile picture in base64, or `null`.
     */
    avatarOf: (identity: string): Promise<string | null> =>
      invoke<string | null>("avatar_of", { identity }),
    /**
     * Sets this identity's picture from the file at `path`; returns its hash.
     */
    setAvatar: (path: string): Promise<string> =>
      invoke<string>("set_avatar", { path }),
    /**
     * Searches GIFs through the relay.
     */
    gifSearch: (query: string): Promise<GifDto[]> =>
      invoke<GifDto[]>("gif_search", { query }),
    /**
     * A GIF's media, or its preview, in base64.
     */
    gifMedia: (gif: GifDto, preview: boolean): Promise<string> =>
      invoke<string>("gif_media", { gif, preview }),
    /**
     * Sends text, a GIF, uploaded files and custom emoji; returns the id.
     */
    sendContent: (room: string, content: NewContentDto, replyTo: string | null): Promise<string> =>
      invoke<string>("send_content", { room, content, replyTo }),
    /**
     * Replaces the text of a message of yours, adding custom emoji.
     */
    editMessageWithEmoji: (room: string, message: string, text: string, emoji: EmojiPickDto[]): Promise<null> =>
      invoke<null>("edit_message_with_emoji", { room, message, text, emoji }),
    /**
     * Reacts to a message with a custom emoji.
     */
    reactWithEmoji: (room: string, message: string, emoji: EmojiPickDto): Promise<null> =>
      invoke<null>("react_with_emoji", { room, message, emoji }),
    /**
     * How `room`'s traffic travels now.
     */
    roomTransport: (room: string): Promise<RoomTransportDto> =>
      invoke<RoomTransportDto>("room_transport", { room }),
    /**
     * Every room the user is in, with its unread count and newest message.
     */
    roomSummaries: (markers: ReadMarkerDto[]): Promise<RoomSummaryDto[]> =>
      invoke<RoomSummaryDto[]>("room_summaries", { markers }),
    /**
     * Uploads the file at `path`; returns the id to attach it by.
     */
    uploadFile: (path: string, transferId: string): Promise<UploadDto> =>
      invoke<UploadDto>("upload_file", { path, transferId }),
    /**
     * Saves an attachment of a message to `path`.
     */
    downloadFile: (room: string, message: string, attachmentIndex: number, path: string, transferId: string): Promise<null> =>
      invoke<null>("download_file", { room, message, attachmentIndex, path, transferId }),
    /**
     * The bytes of a picture attachment of a message, base64, to show inline.
     */
    attachmentPreview: (room: string, message: string, attachmentIndex: number): Promise<string> =>
      invoke<string>("attachment_preview", { room, message, attachmentIndex }),
    /**
     * The value stored under `key`, in base64, or `null`.
     */
    appStateGet: (key: string): Promise<string | null> =>
      invoke<string | null>("app_state_get", { key }),
    /**
     * Stores `value` (base64) under `key`.
     */
    appStatePut: (key: string, value: string): Promise<null> =>
      invoke<null>("app_state_put", { key, value }),
    /**
     * Removes `key`.
     */
    appStateDelete: (key: string): Promise<null> =>
      invoke<null>("app_state_delete", { key }),
  };
}
