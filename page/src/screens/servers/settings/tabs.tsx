// The five tabs of server settings and the overrides dialog. Each draws
// from the server view and the entries rules, and runs every change through
// the screen's `run`.
import { useState, type FormEvent } from "react";
import type { AppError, EmojiDto, Result, ServerViewDto } from "../../../client/types";
import type { Page } from "../../../stores/page";
import { Avatar, Button, IconButton, ModalDialog, Popover, TextField, icons } from "../../../ui";
import { ConfirmDialog, DangerConfirmDialog, SelectField } from "../../../ui/blocks";
import { formatShortDate } from "../../../ui/format";
import { BAN, copyWithMessage, CREATE_INVITE, hasPermission, KICK, MANAGE_CHANNELS, MANAGE_ROLES, useNames } from "../../../ui/helpers";
import { useElementId } from "../../../ui/ids";
import { RouteGlyph } from "../../../ui/route";
import { LeftOutStatus } from "../../room/left-out";
import {
  channelEntries,
  choiceOf,
  choose,
  inviteEntries,
  isLocked,
  KIND_LABELS,
  memberEntries,
  NEW_ROLE_PERMISSIONS,
  NO_CHOICE,
  PERMISSIONS,
  roleBoxDisabled,
  roleEntries,
  rolesLine,
  usesText,
  type ChannelEntry,
  type Choice,
  type InviteEntry,
  type MemberEntry,
  type RoleEntry,
} from "./entries";

export type Run = (action: () => Promise<Result<unknown>>) => Promise<void>;

export type TabProps = {
  page: Page;
  view: ServerViewDto;
  me: string | null;
  run: Run;
  say: (status: string) => void;
};

export type EmojiState = { list: EmojiDto[] | null; error: AppError | null };

const KIND_OPTIONS = [
  { value: "text", label: "Text" },
  { value: "voice", label: "Voice" },
  { value: "private", label: "Private" },
];

function ChannelIcon({ kind }: { kind: ChannelEntry["kind"] }) {
  if (kind === "private") {
    return <RouteGlyph kind="private" size={16} />;
  }
  const Icon = kind === "voice" ? icons.Mic : icons.Hash;
  return <Icon className="size-icon-row text-text-muted" aria-hidden />;
}

export function ChannelsTab({ page, view, me, run }: TabProps) {
  const manage = hasPermission(view.myPermissions, MANAGE_CHANNELS);
  const [name, setName] = useState("");
  const [kind, setKind] = useState("text");
  const [overrides, setOverrides] = useState<ChannelEntry | null>(null);
  const [deleting, setDeleting] = useState<ChannelEntry | null>(null);
  const channels = channelEntries(view);
  const lists = () => page.lists.store.getState();

  const create = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === "") {
      return;
    }
    setName("");
    void run(() => lists().createChannel(view.id, trimmed, kind === "voice" ? "voice" : "text", kind === "private", null));
  };

  return (
    <>
      {manage && (
        <form className="ui-field-row" onSubmit={create}>
          <TextField label="Channel name" autoComplete="off" value={name} onChange={(e) => setName(e.target.value)} />
          <SelectField label="Kind" value={kind} onChange={setKind} options={KIND_OPTIONS} />
          <Button variant="primary" type="submit" disabled={name.trim() === ""} leading={<icons.Plus className="size-icon-row" aria-hidden />}>
            Create channel
          </Button>
        </form>
      )}
      {channels.length === 0 ? (
        <p className="m-0 text-sm text-text-secondary">{manage ? "No channels yet. Create the first one above." : "No channels yet."}</p>
      ) : (
        <ul className="frame-list flex flex-col gap-1">
          {channels.map((c) => (
            <li key={c.id} aria-label={c.name} className="flex items-center gap-2">
              <ChannelIcon kind={c.kind} />
              <span className="flex-1 text-sm text-text-primary truncate">{c.name}</span>
              <span className="text-xs text-text-muted">{KIND_LABELS[c.kind]}</span>
              {manage && (
                <>
                  <Button variant="secondary" size="sm" aria-label={`Edit overrides for ${c.name}`} onClick={() => setOverrides(c)}>
                    Overrides
                  </Button>
                  <IconButton label={`Delete ${c.name}`} icon={icons.Trash} onClick={() => setDeleting(c)} />
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {overrides !== null && (
        <OverridesDialog
          channel={overrides}
          roles={roleEntries(view, me).filter((r) => !r.outranksYou)}
          onClose={() => setOverrides(null)}
          onSave={(role, choice) => {
            setOverrides(null);
            void run(() => lists().setOverride(view.id, overrides.id, role, choice.allow, choice.deny));
          }}
        />
      )}
      {deleting !== null && (
        <DangerConfirmDialog
          title={`Delete ${deleting.name}?`}
          body={`${deleting.name} and its messages are removed for everyone on this server. That cannot be undone.`}
          confirmLabel={`Delete ${deleting.name}`}
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const channel = deleting;
            setDeleting(null);
            void run(() => lists().deleteChannel(view.id, channel.id));
          }}
        />
      )}
    </>
  );
}

export function OverridesDialog({
  channel,
  roles,
  onClose,
  onSave,
}: {
  channel: ChannelEntry;
  roles: readonly RoleEntry[];
  onClose: () => void;
  onSave: (role: string, choice: Choice) => void;
}) {
  const headingId = useElementId("overrides");
  const [selected, setSelected] = useState<string | null>(roles[0]?.id ?? null);
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const role = roles.find((r) => r.id === selected) ?? null;
  const choice = (selected !== null ? choices[selected] : undefined) ?? NO_CHOICE;
  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <div className="flex flex-col gap-3 p-6" style={{ width: 520 }}>
        <h2 id={headingId} className="text-lg font-medium text-text-primary">
          {`Overrides for ${channel.name}`}
        </h2>
        <p className="m-0 text-sm text-text-secondary">An override changes what one role can do in this channel. Inherit keeps what the role already has.</p>
        <p className="m-0 text-sm text-text-secondary">
          This build cannot show the overrides already set here. Saving sets this role's override to what you choose, replacing any it had.
        </p>
        <SelectField label="Role" value={selected ?? ""} onChange={setSelected} options={roles.map((r) => ({ value: r.id, label: r.name }))} />
        <div className="server-grid-2 gap-2">
          {PERMISSIONS.map((p) => (
            <PermissionSelect
              key={p.bit}
              label={p.label}
              value={choiceOf(choice, p.bit)}
              allowOffered={hasPermission(channel.grantable, p.bit)}
              disabled={selected === null}
              onChange={(to) => {
                if (selected !== null) {
                  setChoices((held) => ({ ...held, [selected]: choose(held[selected] ?? NO_CHOICE, p.bit, to) }));
                }
              }}
            />
          ))}
        </div>
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" size="lg" disabled={role === null} onClick={() => role !== null && onSave(role.id, choice)}>
            {`Save override for ${role?.name ?? ""}`.trimEnd()}
          </Button>
        </div>
      </div>
    </ModalDialog>
  );
}

function PermissionSelect({
  label,
  value,
  allowOffered,
  disabled,
  onChange,
}: {
  label: string;
  value: "inherit" | "allow" | "deny";
  allowOffered: boolean;
  disabled: boolean;
  onChange: (to: "inherit" | "allow" | "deny") => void;
}) {
  const id = useElementId("override");
  return (
    <div className="ui-field">
      <label htmlFor={id} className="text-xs text-text-secondary">
        {label}
      </label>
      <select id={id} className="ui-control" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as "inherit" | "allow" | "deny")}>
        <option value="inherit">Inherit</option>
        <option value="allow" disabled={!allowOffered}>
          Allow
        </option>
        <option value="deny">Deny</option>
      </select>
    </div>
  );
}

export function RolesTab({ page, view, me, run }: TabProps) {
  const manage = hasPermission(view.myPermissions, MANAGE_ROLES);
  const [name, setName] = useState("");
  const roles = roleEntries(view, me);
  const create = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === "") {
      return;
    }
    setName("");
    void run(() => page.lists.store.getState().createRole(view.id, trimmed, NEW_ROLE_PERMISSIONS));
  };
  return (
    <>
      {manage && (
        <form className="ui-field-row" onSubmit={create}>
          <TextField
            label="Role name"
            autoComplete="off"
            helper="A new role can read, write and stream. Change that below."
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <Button variant="primary" type="submit" disabled={name.trim() === ""}>
            Create role
          </Button>
        </form>
      )}
      {roles.map((r) => (
        <section key={r.id} aria-label={r.name} className="server-card">
          <h3 className="m-0 text-sm font-semibold text-text-primary">{r.name}</h3>
          {r.builtIn ? (
            <span className="text-xs text-text-muted">Built in</span>
          ) : (
            r.outranksYou && <span className="text-xs text-text-muted">Grants more than your roles</span>
          )}
          <div className="server-grid-2 gap-1">
            {PERMISSIONS.map((p) => {
              const locked = roleBoxDisabled(r, p.bit, view.myPermissions);
              return (
                <label key={p.bit} className={locked ? "server-permission is-locked" : "server-permission"}>
                  <input
                    type="checkbox"
                    aria-label={`${r.name}: ${p.label}`}
                    checked={hasPermission(r.permissions, p.bit)}
                    disabled={locked}
                    onChange={(e) =>
                      void run(() =>
                        page.lists.store.getState().setRolePermissions(view.id, r.id, e.target.checked ? r.permissions | p.bit : r.permissions & ~p.bit),
                      )
                    }
                  />
                  {p.label}
                </label>
              );
            })}
          </div>
        </section>
      ))}
    </>
  );
}

export function MembersTab({ page, view, me, run }: TabProps) {
  const { nameOf } = useNames(
    page,
    view.members.map((m) => m.identity),
  );
  const members = memberEntries(view, me, nameOf);
  const assignable = roleEntries(view, me).filter((r) => r.assignable);
  const mine = view.myPermissions;
  const [rolesFor, setRolesFor] = useState<string | null>(null);
  const [pending, setPending] = useState<{ kind: "kick" | "ban"; member: MemberEntry } | null>(null);
  const lists = () => page.lists.store.getState();
  return (
    <>
      <LeftOutStatus page={page} room={view.id} />
      <ul className="frame-list flex flex-col gap-2">
        {members.map((m) => (
          <li key={m.id} aria-label={m.name} className="flex items-center gap-3">
            <Avatar name={m.name} src={null} size={32} own={m.you} />
            <span className="flex flex-col flex-1 min-w-0">
              <span className="text-sm text-text-primary truncate">{m.you ? `${m.name} (you)` : m.name}</span>
              <span className="text-xs text-text-muted truncate">{rolesLine(m, view)}</span>
            </span>
            {hasPermission(mine, MANAGE_ROLES) && !m.owner && assignable.length > 0 && (
              <span className="relative">
                <Button
                  variant="secondary"
                  size="sm"
                  aria-label={`Roles for ${m.name}`}
                  aria-expanded={rolesFor === m.id}
                  onClick={() => setRolesFor((held) => (held === m.id ? null : m.id))}
                >
                  Roles
                </Button>
                <Popover open={rolesFor === m.id} onClose={() => setRolesFor(null)} label={`Roles for ${m.name}`}>
                  <div className="flex flex-col gap-1 p-3">
                    {assignable.map((r) => (
                      <label key={r.id} className="flex items-center gap-2 text-sm text-text-primary">
                        <input
                          type="checkbox"
                          checked={m.roleIds.includes(r.id)}
                          onChange={(e) =>
                            void run(() =>
                              e.target.checked ? lists().assignRole(view.id, m.id, r.id) : lists().unassignRole(view.id, m.id, r.id),
                            )
                          }
                        />
                        {r.name}
                      </label>
                    ))}
                  </div>
                </Popover>
              </span>
            )}
            {!isLocked(m) && hasPermission(mine, KICK) && (
              <Button variant="dangerOutline" size="sm" aria-label={`Kick ${m.name}`} onClick={() => setPending({ kind: "kick", member: m })}>
                Kick
              </Button>
            )}
            {!isLocked(m) && hasPermission(mine, BAN) && (
              <Button variant="danger" size="sm" aria-label={`Ban ${m.name}`} onClick={() => setPending({ kind: "ban", member: m })}>
                Ban
              </Button>
            )}
          </li>
        ))}
      </ul>
      {pending !== null && (
        <ConfirmDialog
          tone="danger"
          title={`${pending.kind === "kick" ? "Kick" : "Ban"} ${pending.member.name}?`}
          body={
            pending.kind === "kick"
              ? `${pending.member.name} is removed from this server and cannot read new messages. They can rejoin with an invite.`
              : `${pending.member.name} is removed from this server, cannot read new messages and cannot rejoin.`
          }
          confirmLabel={`${pending.kind === "kick" ? "Kick" : "Ban"} ${pending.member.name}`}
          onCancel={() => setPending(null)}
          onConfirm={() => {
            const { kind, member } = pending;
            setPending(null);
            void run(() => (kind === "kick" ? lists().kick(view.id, member.id) : lists().ban(view.id, member.id)));
          }}
        />
      )}
    </>
  );
}

export function InvitesTab({ page, view, say, onCreate }: TabProps & { onCreate: () => void }) {
  const saved = page.saved((s) => s.invites);
  const invites = inviteEntries(saved, view.id);
  const [forgetting, setForgetting] = useState<InviteEntry | null>(null);
  return (
    <>
      {hasPermission(view.myPermissions, CREATE_INVITE) && (
        <div>
          <Button variant="primary" leading={<icons.Plus className="size-icon-row" aria-hidden />} onClick={onCreate}>
            Create invite
          </Button>
        </div>
      )}
      {invites.length === 0 ? (
        <p className="m-0 text-sm text-text-secondary">No invites made on this device yet.</p>
      ) : (
        <ul className="frame-list flex flex-col gap-2">
          {invites.map((i) => (
            <li key={i.id} aria-label={i.code} className="flex items-center gap-3">
              <span className="flex flex-col flex-1 min-w-0">
                <span className="text-sm font-mono text-text-primary">{i.code}</span>
                <span className="text-xs text-text-muted">{`Expires ${formatShortDate(i.expiresMs)} · ${usesText(i.maxUses)}`}</span>
              </span>
              <Button variant="secondary" size="sm" aria-label={`Copy invite ${i.code}`} onClick={() => void copyWithMessage(i.id, say, "Copied the invite.")}>
                Copy
              </Button>
              <Button variant="quiet" size="sm" aria-label={`Forget invite ${i.code}`} onClick={() => setForgetting(i)}>
                Forget
              </Button>
            </li>
          ))}
        </ul>
      )}
      {forgetting !== null && (
        <ConfirmDialog
          title={`Forget invite ${forgetting.code}?`}
          body="It goes from this list on this device. It stays valid until it expires or is used up, so anyone holding it can still ask to join."
          confirmLabel={`Forget invite ${forgetting.code}`}
          onCancel={() => setForgetting(null)}
          onConfirm={() => {
            page.saved.getState().forgetInvite(forgetting.id);
            setForgetting(null);
          }}
        />
      )}
    </>
  );
}

export function EmojiTab({ view, emoji, onRemove }: TabProps & { emoji: EmojiState; onRemove: (id: string) => void }) {
  const manage = hasPermission(view.myPermissions, MANAGE_CHANNELS);
  if (emoji.list === null) {
    return <p className="m-0 text-sm text-text-secondary">{emoji.error !== null ? "The emoji could not be read." : "Reading this server's emoji."}</p>;
  }
  if (emoji.list.length === 0) {
    return <p className="m-0 text-sm text-text-secondary">No custom emoji yet.</p>;
  }
  return (
    <ul className="frame-list server-grid-3 gap-2">
      {emoji.list.map((e: EmojiDto) => (
        <li key={e.id} className="flex items-center gap-2">
          <span className="flex-1 text-sm font-mono text-text-primary truncate">{`:${e.name}:`}</span>
          {manage && <IconButton label={`Remove :${e.name}:`} icon={icons.Trash} onClick={() => onRemove(e.id)} />}
        </li>
      ))}
    </ul>
  );
}
