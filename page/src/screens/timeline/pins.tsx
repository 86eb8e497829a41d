// The pins tab: the conversation's pinned messages, oldest first, each a
// jump to the message with an unpin button over its corner.
import { Avatar } from "../../ui/avatar";
import { formatClock, formatFullDate } from "../../ui/format";
import { IconButton } from "../../ui/icon-button";
import { PinOff } from "../../ui/icons";
import type { PinEntry } from "./lists";
import "./lists.css";

export type PinsListProps = {
  pins: readonly PinEntry[];
  onJump: (id: string) => void;
  onUnpin: (id: string) => void;
};

export function PinsList({ pins, onJump, onUnpin }: PinsListProps) {
  if (pins.length === 0) {
    return <p className="text-sm text-text-secondary">Nothing is pinned here yet.</p>;
  }
  return (
    <ul className="pins-list">
      {pins.map((pin) => (
        <li key={pin.id} className="pin-entry">
          <button type="button" className="pin-jump" aria-label={`Jump to the message from ${pin.author.name}`} onClick={() => onJump(pin.id)}>
            <Avatar name={pin.author.name} size={24} own={pin.author.own} />
            <span className="pin-body">
              <span className="pin-head text-xs">
                <span className="font-semibold text-text-primary">{pin.author.name}</span>
                <span className="text-text-muted" title={formatFullDate(pin.sentAtMs)}>
                  {formatClock(pin.sentAtMs)}
                </span>
              </span>
              <span className="pin-text text-sm">{pin.text}</span>
            </span>
          </button>
          <IconButton className="pin-unpin" label={`Unpin the message from ${pin.author.name}`} icon={PinOff} onClick={() => onUnpin(pin.id)} />
        </li>
      ))}
    </ul>
  );
}
