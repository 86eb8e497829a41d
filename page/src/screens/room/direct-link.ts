// The direct link to a Trusted friend while their conversation is shown:
// tried as soon as both sides agreed, tried again with a growing wait for as
// long as it is not up, and given up when the conversation closes.
//
// The first try often comes too early to succeed: the side that learns of
// the agreement first dials before the other device has read its answer
// and still turns the link away. Trying once per screen would leave the
// conversation relayed for good.
import { useEffect, useRef, useState } from "react";
import { recordText } from "../../client/errors";
import type { AppError, Result, RoomTransportDto, TrustStateDto } from "../../client/types";
import { useScreens } from "../context";

export const LINK_RETRY_FIRST_MS = 2_000;
export const LINK_RETRY_MAX_MS = 60_000;

// linkRetryDelayMs is the wait before try number `tries` (0 for the
// first): none for the first, then doubling from LINK_RETRY_FIRST_MS up to
// LINK_RETRY_MAX_MS.
export function linkRetryDelayMs(tries: number): number {
  if (tries <= 0) {
    return 0;
  }
  return Math.min(LINK_RETRY_MAX_MS, LINK_RETRY_FIRST_MS * 2 ** Math.min(tries - 1, 30));
}

// LinkFailure: why the last try left the conversation without a link.
// "unanswered": no address the friend's device shared gave a link;
// "dropped": a link was made and ended before the conversation used it;
// "error": anything else, with its record.
export type LinkFailure = { kind: "unanswered" } | { kind: "dropped" } | { kind: "error"; error: AppError };

// linkFailureOf reads a connect answer: null when it gave a link.
export function linkFailureOf(answer: Result<unknown>): LinkFailure | null {
  if (answer.status === "ok") {
    return null;
  }
  // Dialling a friend never talks to the relay: this kind means the
  // friend's device did not answer.
  return answer.error.kind === "relay_unreachable" ? { kind: "unanswered" } : { kind: "error", error: answer.error };
}

export const linkFailureTitle = (peer: string) => `No direct connection to ${peer} yet`;

// linkFailureText says why the link is not up.
export function linkFailureText(peer: string, failure: LinkFailure): string {
  switch (failure.kind) {
    case "unanswered":
      return `${peer}'s device did not answer at the address it shared. It may be offline, or a network between you may block direct connections.`;
    case "dropped":
      return `${peer}'s device ended the connection at once. It may not have caught up with your agreement yet.`;
    case "error":
      return recordText(failure.error);
  }
}

// linkFailureNote: what the user keeps while there is no link.
export const linkFailureNote = (peer: string) =>
  `${peer}'s devices can still see your IP address. Messages go through your relay meanwhile. Trying again while this conversation is open.`;

// isLinked: the room travels over a link now.
export const isLinked = (transport: RoomTransportDto | undefined): boolean =>
  transport?.type === "direct" || transport?.type === "fellBack";

type Tries = { peer: string | null; count: number; failure: LinkFailure | null };

// useDirectLink keeps trying the link to `peer` (in `room`) while the
// friend is Mutual and the room does not travel over a link, and answers
// why the last try failed, or null while linked, before the first answer
// and for anyone not Mutual. One try runs at a time. The app shows every
// conversation in one screen, so `peer` changes under a try still out:
// that try's answer counts for the friend it was made for, and the friend
// shown now is tried as soon as it is in.
export function useDirectLink(peer: string | null, room: string): LinkFailure | null {
  const { page } = useScreens();
  const trust: TrustStateDto | null = page.trust((s) => (peer === null ? null : (s.peers[peer] ?? "none")));
  const linked = page.trust((s) => isLinked(s.transports[room]));
  const [tries, setTries] = useState<Tries>({ peer, count: 0, failure: null });
  const busy = useRef(false);
  // answered changes with every answer, so that a friend shown while
  // another friend's try was out is tried once that answer is in.
  const [answered, setAnswered] = useState(0);
  const mine = tries.peer === peer ? tries : { peer, count: 0, failure: null };
  const wanted = peer !== null && trust === "mutual" && !linked;

  useEffect(() => {
    if (!wanted || peer === null || busy.current) {
      return undefined;
    }
    const timer = setTimeout(() => {
      busy.current = true;
      void page.trust
        .getState()
        .connect(peer)
        .then((answer) => {
          busy.current = false;
          // An answer that gave a link while the room still travels
          // without one means the link ended straight away; the next try
          // waits either way, and a link that came up stops it.
          const up = isLinked(page.trust.getState().transports[room]);
          const failure = up ? null : (linkFailureOf(answer) ?? { kind: "dropped" });
          setTries((t) => ({ peer, count: (t.peer === peer ? t.count : 0) + 1, failure }));
          setAnswered((n) => n + 1);
        });
    }, linkRetryDelayMs(mine.count));
    return () => clearTimeout(timer);
  }, [page, peer, room, wanted, mine.count, answered]);

  // A link that came up makes the last failure stale: once it goes down
  // again, the next try's answer says why.
  useEffect(() => {
    if (linked) {
      setTries((t) => (t.failure === null ? t : { ...t, failure: null }));
    }
  }, [linked]);

  return wanted ? mine.failure : null;
}
