// Server settings: one server's channels, roles, members, invites and
// custom emoji in five tabs, offering only what this identity's
// permissions allow. The host checks every change again; a refusal shows
// in the action alert.
import { useEffect, useRef, useState } from "react";
import { commands as pageCommands, type Facade } from "../../../client/commands";
import { recordText } from "../../../client/errors";
import type { ServerViewDto } from "../../../client/types";
import type { Page } from "../../../stores/page";
import { Button, IconButton, icons } from "../../../ui";
import { RoomHeader } from "../../../ui/frame/header";
import { goToServer } from "../../../ui/helpers";
import { classes } from "../../../ui/tokens";
import { ErrorBlock } from "../../conversation/blocks";
import { CreateInviteDialog } from "../dialogs";
import { TABS, tabNotes, type Tab } from "./entries";
import { ChannelsTab, EmojiTab, InvitesTab, MembersTab, RolesTab, type EmojiState, type Run, type TabProps } from "./tabs";



export function ServerSettings({ page, view, commands = pageCommands }: { page: Page; view: ServerViewDto; commands?: Pick<Facade, "serverEmoji" | "removeEmoji"> }) {
  const me = page.session.store((s) => (s.state === "unlocked" ? (s.me?.identity ?? null) : null));
  const [tab, setTab] = useState<Tab>("Channels");
  const [alert, setAlert] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [inviting, setInviting] = useState(false);
  const [emoji, setEmoji] = useState<EmojiState>({ list: null, error: null });
  const [retries, setRetries] = useState(0);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  // The emoji are read on opening, for each new view and on "Try now".
  useEffect(() => {
    void commands.serverEmoji(view.id).then((answer) => {
      if (!open.current) {
        return;
      }
      if (answer.status === "ok") {
        setEmoji({ list: answer.data, error: null });
      } else {
        setEmoji((held) => ({ list: held.list, error: answer.error }));
      }
    });
  }, [commands, view, retries]);

  const run: Run = async (action) => {
    setAlert(null);
    setStatus(null);
    const answer = await action();
    if (answer.status === "error" && open.current) {
      setAlert(recordText(answer.error));
    }
  };

  const removeEmoji = (id: string) =>
    run(async () => {
      const answer = await commands.removeEmoji(view.id, id);
      await page.lists.store.getState().refreshServer(view.id);
      return answer;
    });

  const owner = me !== null && view.owner === me;
  const props: TabProps = { page, view, me, run, say: setStatus };
  return (
    <section aria-label={`${view.name} settings`} className="frame-pane">
      <RoomHeader
        crumbs={[view.name, "Server settings"]}
        actions={
          <IconButton label="Close server settings" icon={icons.X} onClick={() => goToServer({ lists: page.lists.store, nav: page.nav }, view.id)} />
        }
      />
      <div className="server-page-body">
        {alert !== null && (
          <div role="alert" className="conversation-alert">
            <icons.CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
            <span className="flex-1 text-sm text-text-primary">{alert}</span>
            <Button variant="quiet" size="sm" onClick={() => setAlert(null)}>
              Dismiss
            </Button>
          </div>
        )}
        {emoji.error !== null && <ErrorBlock error={emoji.error} onRetry={() => setRetries((n) => n + 1)} />}
        <p role="status" className={classes("m-0 text-sm text-text-secondary", status === null && "sr-only")}>
          {status ?? ""}
        </p>
        <h2 className="m-0 text-lg font-semibold text-text-primary">{view.name}</h2>
        <p className="m-0 text-sm text-text-secondary">Channels, roles, members, invites and emoji for this server.</p>
        <div role="tablist" aria-label="Server settings" className="flex gap-1">
          {TABS.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              id={`admin-tab-${name}`}
              aria-controls="admin-panel"
              aria-selected={tab === name}
              className={classes("frame-row h-control px-3", tab === name && "is-current")}
              onClick={() => setTab(name)}
            >
              <span className="text-sm">{name}</span>
            </button>
          ))}
        </div>
        <div role="tabpanel" id="admin-panel" aria-labelledby={`admin-tab-${tab}`} className="flex flex-col gap-3">
          {tabNotes(tab, view.myPermissions, owner).map((note) => (
            <p key={note} className="m-0 text-sm text-text-secondary">
              {note}
            </p>
          ))}
          {tab === "Channels" && <ChannelsTab {...props} />}
          {tab === "Roles" && <RolesTab {...props} />}
          {tab === "Members" && <MembersTab {...props} />}
          {tab === "Invites" && <InvitesTab {...props} onCreate={() => setInviting(true)} />}
          {tab === "Emoji" && <EmojiTab {...props} emoji={emoji} onRemove={(id) => void removeEmoji(id)} />}
        </div>
      </div>
      {inviting && <CreateInviteDialog page={page} serverId={view.id} onClose={() => setInviting(false)} />}
    </section>
  );
}
