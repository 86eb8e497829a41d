// The palette host: draws the command palette while the workspace asks for
// it and the friend request dialog once the palette asked for that, and runs
// what the user picks.
import { useMemo, useState, type FormEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { errorText } from "../../client/errors";
import type { Page } from "../../stores/page";
import { Button } from "../button";
import { goToServer, switchIdentity, useNames, usePictures } from "../helpers";
import { useElementId } from "../ids";
import { ModalDialog } from "../modal-dialog";
import { isApplePlatform, modifierName } from "../shortcuts";
import { TextField } from "../text-field";
import { panes, type PaneRegistry } from "../workspace";
import { PaletteDialog } from "./dialog";
import { buildRows, paletteGroups, type PaletteEntry, type PaletteStep } from "./model";

export function PaletteHost({ page, registry = panes }: { page: Page; registry?: PaneRegistry }) {
  const palette = page.workspace((s) => s.palette);
  const [asking, setAsking] = useState(false);
  return (
    <>
      {palette !== null && <OpenPalette page={page} registry={registry} initial={palette.query} onFriendRequest={() => setAsking(true)} />}
      {asking && <FriendRequestDialog page={page} onClose={() => setAsking(false)} />}
    </>
  );
}

function OpenPalette({ page, registry, initial, onFriendRequest }: { page: Page; registry: PaneRegistry; initial: string; onFriendRequest: () => void }) {
  const [query, setQuery] = useState(initial);
  const [step, setStep] = useState<PaletteStep>("root");
  const [drawn, setDrawn] = useState(0);
  const lists = page.lists.store(useShallow((s) => ({ conversations: s.conversations, servers: s.servers, unread: s.unread, friends: s.friends, dms: s.dms })));
  const session = page.session.store(useShallow((s) => ({ identities: s.identities, me: s.me, linkedDevice: s.linkedDevice })));
  const nav = page.nav(useShallow((s) => ({ view: s.view, history: s.history })));
  const call = page.calls(useShallow((s) => ({ active: s.active, joining: s.joining, participants: s.participants })));
  const trust = page.trust((s) => s.peers);

  const memberIds = useMemo(() => lists.conversations.flatMap((c) => (c.kind === "group" ? c.group.members : [])), [lists.conversations]);
  const peerIds = useMemo(() => lists.conversations.flatMap((c) => (c.kind === "dm" ? [c.peer] : [])), [lists.conversations]);
  const { nameOf } = useNames(page, memberIds);
  const pictures = usePictures(page, peerIds);
  const apple = isApplePlatform();

  const me = session.me?.identity ?? null;
  const others = Object.keys(call.participants).filter((id) => id !== me).length;
  const rows = buildRows({
    conversations: lists.conversations,
    servers: lists.servers,
    unread: lists.unread,
    nameOf,
    callRoom: call.active?.room ?? null,
    callCount: others + 1,
  });
  const groups = paletteGroups(query, step, {
    rows,
    servers: lists.servers,
    view: nav.view,
    history: nav.history,
    identities: session.identities,
    activeIndex: session.me?.index ?? null,
    callJoining: call.joining !== null,
    callActive: call.active !== null,
    friends: lists.friends,
    trustOf: (identity) => trust[identity] ?? "none",
    dmRoomOf: (identity) => lists.dms.find((d) => d.peer === identity)?.room ?? null,
    linkedDevice: session.linkedDevice,
    apple,
  });

  const close = () => page.workspace.getState().closePalette();
  const run = (entry: PaletteEntry, split: boolean) => {
    const action = entry.action;
    switch (action.type) {
      case "step":
        setStep(action.step);
        setQuery("");
        setDrawn((n) => n + 1);
        return;
      case "open":
        close();
        if (split) {
          page.workspace.getState().openInSplit(action.view);
        } else {
          page.nav.getState().go(action.view);
        }
        return;
      case "server":
        close();
        goToServer({ lists: page.lists.store, nav: page.nav }, action.serverId);
        return;
      case "identity":
        close();
        void switchIdentity({ session: page.session.store, calls: page.calls, nav: page.nav }, action.index);
        return;
      case "trust":
        close();
        registry.runInRoom(action.room, "requestTrust");
        page.nav.getState().go({ kind: "dm", roomId: action.room });
        return;
      case "friendRequest":
        close();
        onFriendRequest();
        return;
      case "settings":
        close();
        page.nav.getState().go({ kind: "settings", section: action.section });
        return;
      case "lock":
        close();
        void page.session.store.getState().lock();
        return;
    }
  };

  return (
    <PaletteDialog
      key={drawn}
      query={query}
      groups={groups}
      onQuery={setQuery}
      onRun={run}
      onClose={close}
      splitHint={`${modifierName(apple)} Enter`}
      pictures={pictures}
    />
  );
}

export const NOT_FOUND = "No one has that username.";

// FriendRequestDialog sends a request by username and, once sent, shows the
// friends page where it is listed.
export function FriendRequestDialog({ page, onClose }: { page: Page; onClose: () => void }) {
  const headingId = useElementId("friend-request");
  const [username, setUsername] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const trimmed = username.trim();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "" || sending) {
      return;
    }
    setSending(true);
    setError(null);
    const answer = await page.lists.store.getState().sendFriendRequest(trimmed);
    setSending(false);
    if (answer.status === "error") {
      const e = answer.error;
      setError(e.kind === "relay_not_found" ? NOT_FOUND : errorText(e.kind, e.field ?? "username"));
      document.getElementById(`${headingId}-username`)?.focus();
      return;
    }
    onClose();
    page.nav.getState().go({ kind: "home", page: "friends" });
  };

  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <form className="flex flex-col gap-3 p-6" style={{ width: 360 }} onSubmit={(e) => void submit(e)}>
        <h2 id={headingId} className="text-lg font-medium text-text-primary">
          Send a friend request
        </h2>
        <TextField
          id={`${headingId}-username`}
          label="Username"
          value={username}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setUsername(e.target.value)}
          {...(error !== null ? { error, "aria-invalid": true } : {})}
        />
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" size="lg" type="submit" disabled={trimmed === "" || sending}>
            Send friend request
          </Button>
        </div>
      </form>
    </ModalDialog>
  );
}
