// The Trusted friends screen: answers waiting requests to connect
// directly, lists the Trusted friends with how their conversation travels
// right now, opens their conversation and revokes trust.
import { useEffect, useState } from "react";
import { recordText } from "../../client/errors";
import type { FriendDto, RoomTransportDto } from "../../client/types";
import type { DmEntry } from "../../stores/lists";
import { Button } from "../../ui/button";
import { DangerConfirmDialog, PageHeading } from "../../ui/blocks";
import { RoomHeader } from "../../ui/frame/header";
import { useNames, usePictures } from "../../ui/helpers";
import { IconButton } from "../../ui/icon-button";
import { Ellipsis } from "../../ui/icons";
import { Popover } from "../../ui/popover";
import { RouteGlyph } from "../../ui/route";
import { useScreens } from "../context";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { ConsentDialog } from "../timeline/connection";
import { ActionError, HomePane, PersonRow, Rows, Section } from "./parts";

export const READING_TRUSTED_TEXT = "Reading your Trusted friends.";
export const TRUSTED_DESCRIPTION =
  "With these people, your devices connect directly. Each of you can see the other\u2019s IP address.";
export const NO_TRUSTED_TEXT = "No Trusted friends yet. To ask someone, open the connection details in your conversation with them.";
export const REVOKE_NOTE = "Revoking takes effect straight away and the conversation goes back to relayed. They keep the last address they saw.";
export const ASKED_TEXT = "Asked to connect directly.";

export type Route = "direct" | "fellBack" | "idle";

const ROUTE_ORDER: Record<Route, number> = { direct: 0, fellBack: 1, idle: 2 };

const ROUTE_TEXT: Record<Route, string> = {
  direct: "Direct link now, messages relayed",
  fellBack: "Fell back to relay",
  idle: "Not connected right now",
};

// routeOf: how the friend's conversation travels, as far as the screen
// tells it apart; no room or no record yet counts as not connected.
export function routeOf(transport: RoomTransportDto | undefined): Route {
  return transport?.type === "direct" || transport?.type === "fellBack" ? transport.type : "idle";
}

// trustedOrder sorts the Trusted friends by route, then by their place in
// the friend list, those outside it last; the sort is stable, so peers
// that tie keep the order they came in.
export function trustedOrder(
  peers: readonly string[],
  friends: readonly Pick<FriendDto, "identity">[],
  routeFor: (peer: string) => Route,
): string[] {
  const place = new Map(friends.map((f, i) => [f.identity, i]));
  const at = (peer: string) => place.get(peer) ?? Number.MAX_SAFE_INTEGER;
  return [...peers].sort((a, b) => ROUTE_ORDER[routeFor(a)] - ROUTE_ORDER[routeFor(b)] || at(a) - at(b));
}

const roomOf = (dms: readonly DmEntry[], peer: string) => dms.find((d) => d.peer === peer)?.room ?? null;

export function TrustedScreen() {
  const { page } = useScreens();
  const loaded = page.trust((s) => s.loaded);
  const error = page.trust((s) => s.error);
  const [actionError, setActionError] = useState<string | null>(null);
  return (
    <HomePane label="Trusted">
      <RoomHeader crumbs={["Trusted"]} />
      <div className="friends-body">
        {loaded ? (
          <>
            {error !== null && <ErrorBlock error={error} onRetry={() => void page.trust.getState().refresh()} />}
            {actionError !== null && <ActionError text={actionError} />}
            <TrustedPage onResult={setActionError} />
          </>
        ) : (
          <ReadingNote text={READING_TRUSTED_TEXT} />
        )}
      </div>
    </HomePane>
  );
}

// useTransportRecords asks how each Trusted friend's conversation travels
// when the set of Trusted friends or of direct-message rooms changes, for
// the rooms the trust store holds no record of yet.
function useTransportRecords(trusted: readonly string[], dms: readonly DmEntry[]) {
  const { page } = useScreens();
  const peersKey = [...trusted].sort().join(",");
  const roomsKey = dms
    .map((d) => `${d.peer}:${d.room}`)
    .sort()
    .join(",");
  useEffect(() => {
    if (peersKey === "") {
      return;
    }
    const trust = page.trust.getState();
    const rooms = page.lists.store.getState().dms;
    for (const peer of peersKey.split(",")) {
      const room = roomOf(rooms, peer);
      if (room !== null && trust.transports[room] === undefined) {
        void trust.loadTransport(room);
      }
    }
  }, [page, peersKey, roomsKey]);
}

function TrustedPage({ onResult }: { onResult: (text: string | null) => void }) {
  const { page } = useScreens();
  const peers = page.trust((s) => s.peers);
  const pending = page.trust((s) => s.pending);
  const transports = page.trust((s) => s.transports);
  const friends = page.lists.store((s) => s.friends);
  const dms = page.lists.store((s) => s.dms);
  const [review, setReview] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [menu, setMenu] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);

  const mutual = Object.keys(peers).filter((peer) => peers[peer] === "mutual");
  const waiting = pending.map((w) => w.peer);
  const everyone = [...mutual, ...waiting];
  const { nameOf } = useNames(page, everyone);
  const pictures = usePictures(page, everyone);
  useTransportRecords(mutual, dms);

  const routeFor = (peer: string): Route => {
    const room = roomOf(dms, peer);
    return room === null ? "idle" : routeOf(transports[room]);
  };
  const rows = trustedOrder(mutual, friends, routeFor);

  const share = async (peer: string) => {
    setSending(true);
    const answer = await page.trust.getState().accept(peer);
    setSending(false);
    setReview(null);
    onResult(answer.status === "error" ? recordText(answer.error) : null);
  };

  const revoke = async (peer: string) => {
    const answer = await page.trust.getState().revoke(peer);
    onResult(answer.status === "error" ? recordText(answer.error) : null);
  };

  const message = (peer: string) => {
    const room = roomOf(page.lists.store.getState().dms, peer);
    if (room !== null) {
      page.nav.getState().go({ kind: "dm", roomId: room });
    }
  };

  return (
    <div className="friends-page">
      <PageHeading title="Trusted friends" description={TRUSTED_DESCRIPTION} />
      {waiting.length > 0 && (
        <Section title="Waiting for you" count={waiting.length}>
          <Rows>
            {waiting.map((peer) => {
              const name = nameOf(peer);
              return (
                <PersonRow key={peer} name={name} avatar={pictures[peer] ?? null} note={ASKED_TEXT} raised>
                  <Button variant="primary" size="sm" aria-label={`Review ${name}\u2019s request`} onClick={() => setReview(peer)}>
                    Review
                  </Button>
                </PersonRow>
              );
            })}
          </Rows>
        </Section>
      )}
      <Section title="Trusted" count={rows.length}>
        {rows.length === 0 ? (
          <p className="text-sm text-text-secondary">{NO_TRUSTED_TEXT}</p>
        ) : (
          <>
            <Rows>
              {rows.map((peer) => {
                const name = nameOf(peer);
                const open = menu === peer;
                return (
                  <PersonRow key={peer} name={name} avatar={pictures[peer] ?? null}>
                    <RouteLabel route={routeFor(peer)} />
                    <Button variant="secondary" size="sm" aria-label={`Message ${name}`} onClick={() => message(peer)}>
                      Message
                    </Button>
                    <div className="relative">
                      <IconButton
                        label={`More for ${name}, including Revoke`}
                        icon={Ellipsis}
                        pressed={open}
                        aria-expanded={open}
                        aria-haspopup="menu"
                        onClick={() => setMenu(open ? null : peer)}
                      />
                      <Popover open={open} onClose={() => setMenu(null)} label={`More for ${name}`}>
                        <div role="menu" aria-label={`More for ${name}`} className="flex flex-col">
                          <Button
                            variant="quiet"
                            size="sm"
                            role="menuitem"
                            className="text-danger-text"
                            onClick={() => {
                              setMenu(null);
                              setRevoking(peer);
                            }}
                          >
                            Revoke Trusted friend
                          </Button>
                        </div>
                      </Popover>
                    </div>
                  </PersonRow>
                );
              })}
            </Rows>
            <p className="text-xs text-text-muted">{REVOKE_NOTE}</p>
          </>
        )}
      </Section>
      {review !== null && (
        <ConsentDialog
          peer={nameOf(review)}
          mode="answering"
          sending={sending}
          onStay={() => setReview(null)}
          onShare={() => void share(review)}
        />
      )}
      {revoking !== null && (
        <DangerConfirmDialog
          title={`Stop connecting directly with ${nameOf(revoking)}?`}
          body={`This conversation goes back to relayed now. ${nameOf(revoking)} stops getting your address, but keeps the last one they saw.`}
          confirmLabel="Stop sharing my IP"
          onConfirm={() => {
            const peer = revoking;
            setRevoking(null);
            void revoke(peer);
          }}
          onCancel={() => setRevoking(null)}
        />
      )}
    </div>
  );
}

// RouteLabel: the route's glyph and words in its colour; a friend not
// connected right now shows the direct glyph muted.
function RouteLabel({ route }: { route: Route }) {
  const colour = route === "direct" ? "text-direct" : route === "fellBack" ? "text-fallback" : "text-text-secondary";
  return (
    <span className="friends-route text-xs">
      <RouteGlyph kind={route === "fellBack" ? "fellBack" : "direct"} size={14} className={route === "idle" ? "text-text-muted" : undefined} />
      <span className={colour}>{ROUTE_TEXT[route]}</span>
    </span>
  );
}
