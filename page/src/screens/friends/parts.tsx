// Pieces both home screens share: the pane, a section with its counted
// heading, a person row and the action error line.
import type { ReactNode } from "react";
import { Avatar } from "../../ui/avatar";
import { SmallHeading } from "../../ui/blocks";
import { CircleExclamationPoint } from "../../ui/icons";
import { useElementId } from "../../ui/ids";
import { classes } from "../../ui/tokens";
import "./friends.css";

export function HomePane({ label, children }: { label: string; children: ReactNode }) {
  return (
    <section aria-label={label} className="frame-pane">
      {children}
    </section>
  );
}

// Section: a heading "title · count" over its rows, named by the heading.
export function Section({ title, count, children }: { title: string; count: number; children: ReactNode }) {
  const id = useElementId("friends-section-");
  return (
    <section aria-labelledby={id} className="friends-section">
      <SmallHeading id={id}>{`${title} · ${count}`}</SmallHeading>
      {children}
    </section>
  );
}

export type PersonRowProps = {
  name: string;
  avatar: string | null;
  note?: ReactNode;
  raised?: boolean;
  children?: ReactNode;
};

// PersonRow: the 32 px avatar, the name with its note under it, then the
// row's own controls.
export function PersonRow({ name, avatar, note, raised = false, children }: PersonRowProps) {
  return (
    <div role="listitem" className={classes("friends-row", raised && "friends-row-raised")}>
      <Avatar name={name} src={avatar} size={32} />
      <div className="friends-row-text">
        <span className="text-sm font-medium text-text-primary truncate">{name}</span>
        {note !== undefined && <span className="text-xs text-text-secondary">{note}</span>}
      </div>
      {children}
    </div>
  );
}

export function Rows({ children }: { children: ReactNode }) {
  return (
    <div role="list" className="friends-section">
      {children}
    </div>
  );
}

// ActionError: the one line where the latest failed action says why.
export function ActionError({ text }: { text: string }) {
  return (
    <div role="alert" className="conversation-alert">
      <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
      <span className="flex-1 text-sm text-text-primary">{text}</span>
    </div>
  );
}
