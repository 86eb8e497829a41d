// The note that names the friends the user asked to bring into a group
// conversation or a server who could not be added yet, until dismissed.
import type { Page } from "../../stores/page";
import { Button } from "../../ui/button";
import { joinList } from "../../ui/format";
import { useNames } from "../../ui/helpers";
import { useScreens } from "../context";

// leftOutText says who could not be added, why, and when to try again.
export function leftOutText(names: readonly string[]): string {
  return `${joinList(names)} could not be added yet: none of their devices can be reached. You can add them once they next open Orvane.`;
}

// LeftOutStatus is the note itself for `room` (a group's room, or a
// server's id), or nothing while nobody is left out there.
export function LeftOutStatus({ page, room }: { page: Page; room: string }) {
  const entry = page.lists.store((s) => s.leftOut.find((l) => l.room === room) ?? null);
  const { nameOf } = useNames(page, entry?.identities ?? []);
  if (entry === null) {
    return null;
  }
  return (
    <div role="status" aria-label="Not added yet" className="frame-note flex items-start gap-2">
      <span className="flex-1 text-sm text-text-secondary">{leftOutText(entry.identities.map(nameOf))}</span>
      <Button variant="quiet" size="sm" onClick={() => page.lists.store.getState().dismissLeftOut(room)}>
        Dismiss
      </Button>
    </div>
  );
}

// LeftOutNote is the note above a group conversation.
export function LeftOutNote({ room }: { room: string }) {
  const { page } = useScreens();
  return (
    <div className="room-above">
      <LeftOutStatus page={page} room={room} />
    </div>
  );
}
