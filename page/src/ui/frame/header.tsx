// The room header every main-pane screen opens with, and the inspector a
// conversation may show beside it. Both are drawn from what the screen
// passes in; the header keeps only the connection details' open state, and
// only when the screen leaves it to the header.
import { useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Avatar, Button, IconButton, Popover, RouteChip, RouteGlyph, icons, type RouteState } from "..";
import { useElementId } from "../ids";

export type HeaderTool = "search" | "split" | "inspector";
const TOOL_ORDER: readonly HeaderTool[] = ["search", "split", "inspector"];

export type RoomHeaderProps = {
  crumbs: readonly string[];
  route?: RouteState | null;
  offline?: boolean;
  trustedChip?: boolean;
  tools?: readonly HeaderTool[];
  inspectorOpen?: boolean;
  splitOpen?: boolean;
  searchOpen?: boolean;
  onRoute?: () => void;
  onTool?: (tool: HeaderTool) => void;
  onRouteClose?: () => void;
  transport?: ReactNode;
  routeOpen?: boolean;
  actions?: ReactNode;
};

export function RoomHeader({
  crumbs,
  route = null,
  offline = false,
  trustedChip = false,
  tools = [],
  inspectorOpen = false,
  splitOpen = false,
  searchOpen = false,
  onRoute,
  onTool,
  onRouteClose,
  transport,
  routeOpen,
  actions,
}: RoomHeaderProps) {
  const [ownOpen, setOwnOpen] = useState(false);
  const hasTransport = transport !== undefined && transport !== null;
  const open = hasTransport && (routeOpen ?? ownOpen);
  const leading = crumbs.slice(0, -1);
  const last = crumbs[crumbs.length - 1] ?? "";

  const clickRoute = () => {
    if (routeOpen === undefined) {
      setOwnOpen((o) => !o);
    }
    onRoute?.();
  };
  const closeRoute = () => {
    if (routeOpen === undefined) {
      setOwnOpen(false);
    }
    onRouteClose?.();
  };

  const tool = (name: HeaderTool) => {
    switch (name) {
      case "search":
        return <IconButton key={name} label="Search this conversation" icon={icons.Search} pressed={searchOpen} onClick={() => onTool?.(name)} />;
      case "split":
        return <IconButton key={name} label="Split pane" icon={icons.Columns2} pressed={splitOpen} onClick={() => onTool?.(name)} />;
      case "inspector":
        return <IconButton key={name} label="Inspector" icon={icons.PanelRight} pressed={inspectorOpen} onClick={() => onTool?.(name)} />;
    }
  };

  return (
    <header className="frame-header">
      <div className="flex items-center gap-2 min-w-0">
        {leading.map((crumb, i) => (
          <span key={i} className="flex items-center gap-2 shrink-0">
            <span className="text-sm text-text-secondary">{crumb}</span>
            <span className="text-sm text-text-muted" aria-hidden="true">
              /
            </span>
          </span>
        ))}
        <h1 className="frame-heading text-text-primary truncate">{last}</h1>
      </div>
      {trustedChip && (
        <span className="frame-chip shrink-0">
          <RouteGlyph kind="direct" size={16} />
          Trusted friend
        </span>
      )}
      <span className="flex-1" />
      {route !== null && (
        <span className="relative">
          <RouteChip state={route} offline={offline} expanded={open} onOpen={clickRoute} />
          {hasTransport && (
            <Popover open={open} onClose={closeRoute} label="Connection details" align="end">
              {transport}
            </Popover>
          )}
        </span>
      )}
      {actions}
      {tools.length > 0 && <span className="flex items-center gap-1">{TOOL_ORDER.filter((t) => tools.includes(t)).map(tool)}</span>}
    </header>
  );
}

// encryptionModeText names how a room is encrypted.
export function encryptionModeText(kind: "olm" | "mls"): string {
  return kind === "olm" ? "Olm, one to one" : "MLS, for everyone in the room";
}

export type InspectorTab = "members" | "pins" | "files" | "encryption";
export const INSPECTOR_TABS: readonly { key: InspectorTab; label: string }[] = [
  { key: "members", label: "Members" },
  { key: "pins", label: "Pins" },
  { key: "files", label: "Files" },
  { key: "encryption", label: "Encryption" },
];

export type RoleGroup = { role: string; count: number; members: readonly { id: string; name: string; avatar: string | null }[] };

export type InspectorProps = {
  tab: InspectorTab;
  onTab: (tab: InspectorTab) => void;
  members: readonly RoleGroup[];
  // memberNotes: what became of the room's membership changes, oldest first.
  memberNotes?: readonly string[];
  pins?: ReactNode;
  files?: ReactNode;
  encryption: { mode: { kind: "olm" | "mls" } };
  presenceNote?: boolean;
  onDismissPresenceNote?: () => void;
};

export function Inspector({ tab, onTab, members, memberNotes = [], pins, files, encryption, presenceNote = false, onDismissPresenceNote }: InspectorProps) {
  const prefix = useElementId("inspector");
  const tabs = useRef<Partial<Record<InspectorTab, HTMLButtonElement | null>>>({});

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const count = INSPECTOR_TABS.length;
    let to: number;
    switch (event.key) {
      case "ArrowRight":
        to = (index + 1) % count;
        break;
      case "ArrowLeft":
        to = (index - 1 + count) % count;
        break;
      case "Home":
        to = 0;
        break;
      case "End":
        to = count - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    const key = INSPECTOR_TABS[to].key;
    tabs.current[key]?.focus();
    onTab(key);
  };

  return (
    <aside aria-label="Inspector" className="frame-inspector">
      <div role="tablist" aria-label="Inspector" className="frame-tabs">
        {INSPECTOR_TABS.map((t, i) => (
          <button
            key={t.key}
            ref={(el) => {
              tabs.current[t.key] = el;
            }}
            type="button"
            role="tab"
            id={`${prefix}-tab-${t.key}`}
            aria-selected={t.key === tab}
            aria-controls={`${prefix}-panel`}
            tabIndex={t.key === tab ? 0 : -1}
            className="frame-tab text-sm"
            onClick={() => onTab(t.key)}
            onKeyDown={(e) => onKeyDown(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${prefix}-panel`} aria-labelledby={`${prefix}-tab-${tab}`} tabIndex={0} className="frame-scroll p-4">
        {tab === "members" && <MembersPanel groups={members} notes={memberNotes} presenceNote={presenceNote} onDismiss={onDismissPresenceNote} />}
        {tab === "pins" && pins}
        {tab === "files" && files}
        {tab === "encryption" && <EncryptionPanel kind={encryption.mode.kind} />}
      </div>
    </aside>
  );
}

export function MembersPanel({
  groups,
  notes = [],
  presenceNote,
  onDismiss,
}: {
  groups: readonly RoleGroup[];
  notes?: readonly string[];
  presenceNote: boolean;
  onDismiss?: () => void;
}) {
  const total = groups.reduce((sum, g) => sum + g.count, 0);
  return (
    <div className="flex flex-col gap-4">
      <div>
        <h2 className="m-0 text-sm font-semibold text-text-primary">Who can read this room</h2>
        <p className="m-0 text-xs text-text-muted">{total} people, grouped by role</p>
      </div>
      {notes.length > 0 && (
        <ul role="status" aria-label="Membership changes" className="frame-note m-0 flex flex-col gap-1 text-xs text-text-secondary">
          {notes.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      )}
      {presenceNote && (
        <div className="frame-note flex flex-col gap-2 text-xs text-text-secondary">
          <p className="m-0">Orvane does not show who is online. That would reveal when people use it.</p>
          {onDismiss !== undefined && (
            <span>
              <Button variant="quiet" size="sm" onClick={onDismiss}>
                Dismiss
              </Button>
            </span>
          )}
        </div>
      )}
      {groups.map((g, i) => (
        <div key={`${g.role}-${i}`} className="flex flex-col gap-1">
          <div className="flex items-center justify-between gap-2 text-xs text-text-muted">
            <span className="truncate">{g.role}</span>
            <span className="tabular-nums">{g.count}</span>
          </div>
          <ul aria-label={g.role} className="frame-list">
            {g.members.map((m) => (
              <li key={m.id} className="flex items-center gap-2 h-control text-sm text-text-primary">
                <Avatar name={m.name} src={m.avatar} size={20} />
                <span className="truncate">{m.name}</span>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

export function EncryptionPanel({ kind }: { kind: "olm" | "mls" }) {
  return (
    <div className="flex flex-col gap-3">
      <h2 className="m-0 text-sm font-semibold text-text-primary">End-to-end encrypted</h2>
      <dl className="frame-facts text-sm">
        <dt className="text-text-muted">Mode</dt>
        <dd className="text-text-primary">{encryptionModeText(kind)}</dd>
      </dl>
    </div>
  );
}
