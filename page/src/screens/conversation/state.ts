// The conversation state: where a shown room lives, how its traffic
// travels, how large a file may be sent now, and its loaded messages. The
// rules are pure functions; `useConversation` joins them to the stores.
import { useEffect, useMemo, useRef } from "react";
import type { AppError, ChannelDto, GroupDto, MessageDto, RoomTransportDto, ServerViewDto, TrustStateDto } from "../../client/types";
import { RELAY_FILE_MAX_BYTES } from "../../stores/limits";
import type { ListsData } from "../../stores/lists";
import type { Page } from "../../stores/page";
import type { ReadMarker } from "../../stores/readMarkers";
import type { Me } from "../../stores/session";
import { useScreens } from "../context";

export type Place =
  | { kind: "dm"; peer: string }
  | { kind: "group"; group: GroupDto }
  | { kind: "channel"; server: ServerViewDto; channel: ChannelDto }
  | { kind: "unknown" };

export type Route = "relayed" | "direct" | "fellBack" | "private";

export type ConversationState = {
  roomId: string;
  place: Place;
  me: Me | null;
  messages: MessageDto[];
  hasEarlier: boolean;
  loading: boolean;
  error: AppError | null;
  // unreadable: the room's stored entries the latest load left out.
  unreadable: number;
  newSinceId: string | null;
  route: Route;
  transport: RoomTransportDto | null;
  trust: TrustStateDto | null;
  fileLimit: number | null;
  retry(): void;
  loadEarlier(): void;
  markRead(marker: ReadMarker): void;
};

// placeOf finds the room among the direct messages, then the active
// groups, then the channels of loaded server views; the first match wins.
export function placeOf(roomId: string, lists: Pick<ListsData, "dms" | "groups" | "servers">): Place {
  const dm = lists.dms.find((d) => d.room === roomId);
  if (dm !== undefined) {
    return { kind: "dm", peer: dm.peer };
  }
  const group = lists.groups.find((g) => g.room === roomId && g.active);
  if (group !== undefined) {
    return { kind: "group", group };
  }
  for (const entry of lists.servers) {
    const channel = entry.view?.channels.find((c) => c.id === roomId);
    if (entry.view != null && channel !== undefined) {
      return { kind: "channel", server: entry.view, channel };
    }
  }
  return { kind: "unknown" };
}

// routeOf is how the room's traffic travels. A channel's privacy comes from
// its transport when one is known, else from its own flag. A group of three
// or more has no single peer to go direct with, so it is always relayed.
export function routeOf(place: Place, transport: RoomTransportDto | null): Route {
  if (place.kind === "channel") {
    if (transport !== null) {
      return transport.type === "private" ? "private" : "relayed";
    }
    return place.channel.private ? "private" : "relayed";
  }
  if (place.kind === "group" && place.group.members.length >= 3) {
    return "relayed";
  }
  switch (transport?.type) {
    case "direct":
      return "direct";
    case "fellBack":
      return "fellBack";
    case "private":
      return "private";
    default:
      return "relayed";
  }
}

// fileLimitOf is the largest file that may be sent now, or null for none.
// Files travel through the relay on every route, a direct link carrying
// none of them, so going direct lifts no limit.
export function fileLimitOf(route: Route, transport: RoomTransportDto | null): number | null {
  if (route === "fellBack" && transport?.type === "fellBack") {
    return transport.capBytes;
  }
  return RELAY_FILE_MAX_BYTES;
}

export type OverLimit = { reason: string; limitBytes: number; remedy: string };

// overLimitOf says why a file of `size` bytes cannot be sent now and what
// lifts the limit, or null when it may be sent.
export function overLimitOf(size: number, conversation: Pick<ConversationState, "fileLimit" | "route">): OverLimit | null {
  const limit = conversation.fileLimit;
  if (limit === null || size <= limit) {
    return null;
  }
  if (conversation.route === "fellBack") {
    return { reason: "Too large to send while the direct connection is down.", limitBytes: limit, remedy: "The limit lifts when it returns." };
  }
  // Nothing lifts the relay's limit: going direct would not, as files
  // still go through the relay.
  return { reason: "Too large to send while relayed.", limitBytes: limit, remedy: "" };
}

type Stores = Pick<Page, "session" | "lists" | "messages" | "trust">;

// useConversationOf builds the conversation state of `roomId` over the
// stores. While someone is unlocked it opens the room in the messages store
// for the pair (room, identity) and closes it when the pair changes or the
// conversation goes away.
export function useConversationOf(stores: Stores, roomId: string): ConversationState {
  const me = stores.session.store((s) => (s.state === "unlocked" ? s.me : null));
  const identity = me?.identity ?? null;
  const dms = stores.lists.store((s) => s.dms);
  const groups = stores.lists.store((s) => s.groups);
  const servers = stores.lists.store((s) => s.servers);
  const lastRead = stores.lists.store((s) => s.lastRead[roomId] ?? null);
  const view = stores.messages((s) => s.rooms[roomId]);
  const transport = stores.trust((s) => s.transports[roomId] ?? null);
  const peers = stores.trust((s) => s.peers);

  useEffect(() => {
    if (identity === null) {
      return undefined;
    }
    void stores.messages.getState().open(roomId);
    return () => stores.messages.getState().close(roomId);
  }, [stores.messages, roomId, identity]);

  // The read position when the conversation opened, kept for the pair so
  // that the "new" divider does not move while the user reads.
  const since = useRef<{ pair: string; id: string | null } | null>(null);
  const pair = `${identity ?? ""}:${roomId}`;
  if (since.current === null || since.current.pair !== pair) {
    since.current = { pair, id: lastRead };
  }
  const newSinceId = since.current.id;

  return useMemo(() => {
    const place = placeOf(roomId, { dms, groups, servers });
    const route = routeOf(place, transport);
    return {
      roomId,
      place,
      me,
      messages: view?.messages ?? [],
      hasEarlier: view?.hasEarlier ?? false,
      loading: view === undefined || view.loading,
      error: view?.error ?? null,
      unreadable: view?.unreadable ?? 0,
      newSinceId,
      route,
      transport,
      trust: place.kind === "dm" ? (peers[place.peer] ?? "none") : null,
      fileLimit: fileLimitOf(route, transport),
      retry: () => void stores.messages.getState().open(roomId),
      loadEarlier: () => stores.messages.getState().loadEarlier(roomId),
      markRead: (marker) => stores.lists.store.getState().markRead(roomId, marker),
    };
  }, [roomId, dms, groups, servers, transport, peers, view, me, newSinceId, stores]);
}

// useConversation is the conversation state of `roomId` over the page's
// stores.
export function useConversation(roomId: string): ConversationState {
  return useConversationOf(useScreens().page, roomId);
}
