// The main frame: what fills the app frame's slots for the current view.
// It holds no state of its own; it follows the navigation, workspace,
// lists, trust, call, preferences and announcement stores.
import { useMemo, type ReactNode } from "react";
import { invitationWaiting } from "../../stores/limits";
import type { Page } from "../../stores/page";
import type { View } from "../../stores/nav";
import { Button, icons } from "../../ui";
import { AppFrame } from "../../ui/frame/app-frame";
import { HomeSidebar, type DmRowData, type HomeCurrent } from "../../ui/frame/lists";
import { groupTitle, useNames, usePictures } from "../../ui/helpers";
import { isApplePlatform, paletteLabel } from "../../ui/shortcuts";
import { PaneContext, splitPairOf, useWide, type PaneContextValue, type SplitPair } from "../../ui/workspace";
import { ScreenFor } from "./views";
import { UpdateBannerHost, useUpdateBarShown } from "../settings/updates";
import { ServerDialogs } from "../servers/dialogs";
import { NoticeBanner } from "../settings/notices";
import { RailContent } from "../servers/rail";
import { ServerSidebar } from "../servers/sidebar";

// userPanel is the slot under the sidebar; its owner lives with the
// account screens.
export function MainFrame({ page, userPanel }: { page: Page; userPanel: ReactNode }) {
  const view = page.nav((s) => s.view);
  const wide = useWide();
  const held = page.workspace((s) => s.split);
  const showsBanner = useAnnouncementShown(page);
  const showsUpdate = useUpdateBarShown(page);
  const showsBans = page.lists.store((s) => s.bannedFrom.length > 0);
  const showsNotice = page.session.store((s) => s.notice !== null);
  const homeLike = view.kind === "home" || view.kind === "dm";
  return (
    <ServerDialogs page={page}>
      <AppFrame
        rail={<RailContent page={page} view={view} />}
        sidebar={homeLike ? <HomeSidebarContent page={page} view={view} /> : <ServerSidebar page={page} view={view} />}
        userPanel={userPanel}
        banner={
          showsUpdate || showsBanner || showsBans || showsNotice ? (
            <>
              {showsNotice && <NoticeBanner page={page} />}
              {showsUpdate && <UpdateBannerHost page={page} />}
              {showsBanner && <AnnouncementBanner page={page} />}
              {showsBans && <BannedBanner page={page} />}
            </>
          ) : undefined
        }
        pane={held !== null && wide ? <SplitPane page={page} pair={held} /> : <SinglePane page={page} view={view} wide={wide} />}
      />
    </ServerDialogs>
  );
}

// SinglePane draws the current view; its split tool is offered on a wide
// window when the view has a split pair.
function SinglePane({ page, view, wide }: { page: Page; view: View; wide: boolean }) {
  const servers = page.lists.store((s) => s.servers);
  const activeRoom = page.calls((s) => s.active?.room ?? null);
  const history = page.nav((s) => s.history);
  const toggle = page.workspace((s) => s.toggleSplit);
  const available = useMemo(() => wide && splitPairOf(view, servers, history, activeRoom) !== null, [wide, view, servers, history, activeRoom]);
  const context = useMemo<PaneContextValue>(() => ({ split: available ? { open: false, toggle } : null, inspector: true }), [available, toggle]);
  return (
    <PaneContext value={context}>
      <ScreenFor page={page} view={view} />
    </PaneContext>
  );
}

function SplitPane({ page, pair }: { page: Page; pair: SplitPair }) {
  const toggle = page.workspace((s) => s.toggleSplit);
  const stage = useMemo<PaneContextValue>(() => ({ split: { open: true, toggle }, inspector: false }), [toggle]);
  return (
    <>
      <div className="frame-pane">
        <PaneContext value={stage}>
          <ScreenFor page={page} view={pair.stage} />
        </PaneContext>
      </div>
      <div className="frame-pane frame-pane-text">
        <PaneContext value={TEXT_PANE}>
          <ScreenFor page={page} view={pair.text} />
        </PaneContext>
      </div>
    </>
  );
}

const TEXT_PANE: PaneContextValue = { split: null, inspector: false };

// homeCurrent: the conversation for a direct-message view, the page for a
// home view, else friends.
function homeCurrent(view: View): HomeCurrent {
  if (view.kind === "dm") {
    return { dm: view.roomId };
  }
  return view.kind === "home" ? view.page : "friends";
}

function HomeSidebarContent({ page, view }: { page: Page; view: View }) {
  const conversations = page.lists.store((s) => s.conversations);
  const unread = page.lists.store((s) => s.unread);
  const friends = page.lists.store((s) => s.friends);
  const peers = page.trust((s) => s.peers);
  const invites = page.calls((s) => s.invites);
  const inCall = page.calls((s) => s.active?.room ?? s.joining);
  // A call waits in a conversation someone started one in during the last
  // hour, unless this device is in it or joining it.
  const waiting = (room: string) => invitationWaiting(invites[room], Date.now(), inCall === room, false);
  const memberIds = useMemo(() => conversations.flatMap((c) => (c.kind === "group" ? c.group.members : [])), [conversations]);
  const peerIds = useMemo(() => conversations.flatMap((c) => (c.kind === "dm" ? [c.peer] : [])), [conversations]);
  const { nameOf } = useNames(page, memberIds);
  const pictures = usePictures(page, peerIds);
  const dms = useMemo<DmRowData[]>(
    () =>
      conversations.map((c) =>
        c.kind === "dm"
          ? {
              id: c.room,
              name: c.username,
              avatar: pictures[c.peer] ?? null,
              isGroup: false,
              trusted: peers[c.peer] === "mutual",
              unread: unread[c.room] ?? 0,
              callWaiting: waiting(c.room),
            }
          : {
              id: c.room,
              name: groupTitle(c.group, nameOf),
              avatar: null,
              isGroup: true,
              memberCount: c.group.members.length,
              trusted: false,
              unread: unread[c.room] ?? 0,
              callWaiting: waiting(c.room),
            },
      ),
    [conversations, pictures, peers, unread, nameOf, invites, inCall],
  );
  const friendRequests = friends.filter((f) => f.state === "incomingPending").length;
  const trustedCount = Object.values(peers).filter((state) => state === "mutual").length;
  return (
    <HomeSidebar
      current={homeCurrent(view)}
      friendRequests={friendRequests}
      trustedCount={trustedCount}
      dms={dms}
      findShortcut={paletteLabel(isApplePlatform())}
      onNavigate={(to) =>
        page.nav.getState().go(typeof to === "string" ? { kind: "home", page: to === "trusted" ? "trusted" : "friends" } : { kind: "dm", roomId: to.dm })
      }
      onFind={() => page.workspace.getState().openPalette()}
      onStart={() => page.workspace.getState().openPalette("@")}
    />
  );
}

// The relay owner's announcement shows while the preferences are loaded and
// the user has not dismissed this one.
function useAnnouncementShown(page: Page): boolean {
  const current = page.relay.announcement((s) => s.current);
  const loaded = page.prefs((s) => s.loaded);
  const dismissed = page.prefs((s) => s.dismissedAnnouncements);
  return current !== null && loaded && !dismissed.includes(current.id);
}

// AnnouncementBanner shows the relay owner's text as plain text, line
// breaks kept: it is never read as markup and nothing in it is a link.
function AnnouncementBanner({ page }: { page: Page }) {
  const current = page.relay.announcement((s) => s.current);
  if (current === null) {
    return null;
  }
  const warning = current.level === "warning";
  const Icon = warning ? icons.CircleExclamationPoint : icons.Megaphone;
  return (
    <section aria-label="Announcement" className="frame-announcement">
      <Icon className={warning ? "size-icon-toolbar text-fallback shrink-0" : "size-icon-toolbar text-orvane-400 shrink-0"} aria-hidden />
      <p className={warning ? "frame-announcement-text m-0 text-sm font-medium text-text-primary" : "frame-announcement-text m-0 text-sm text-text-primary"}>
        {current.text}
      </p>
      <Button variant="quiet" size="sm" onClick={() => page.prefs.getState().dismissAnnouncement(current.id)}>
        Dismiss
      </Button>
    </section>
  );
}

export const bannedText = (name: string) => `You were banned from ${name}, so it has left your server list.`;

// BannedBanner tells of each server that left the list because this identity
// was banned there, until dismissed.
function BannedBanner({ page }: { page: Page }) {
  const bans = page.lists.store((s) => s.bannedFrom);
  return (
    <>
      {bans.map((ban) => (
        <section key={ban.server} aria-label="Banned" className="frame-announcement">
          <icons.CircleExclamationPoint className="size-icon-toolbar text-fallback shrink-0" aria-hidden />
          <p className="frame-announcement-text m-0 text-sm font-medium text-text-primary">{bannedText(ban.name)}</p>
          <Button variant="quiet" size="sm" onClick={() => page.lists.store.getState().dismissBanned(ban.server)}>
            Dismiss
          </Button>
        </section>
      ))}
    </>
  );
}
