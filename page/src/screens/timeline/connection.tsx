// The connection details of a conversation, and the dialog that asks before
// the user's IP address is shared with a Trusted friend.
import { useEffect, useRef, useState } from "react";
import { RELAY_FILE_MAX_MB } from "../../stores/limits";
import { Button } from "../../ui/button";
import { encryptionModeText } from "../../ui/frame/header";
import { KeyCap } from "../../ui/key-cap";
import { ModalDialog } from "../../ui/modal-dialog";
import { offlineLabel, routeColourClass, routeLabels, RouteStrip, type RouteState } from "../../ui/route";
import { Separator } from "../../ui/separator";
import { useElementId } from "../../ui/ids";
import { classes } from "../../ui/tokens";
import "./connection.css";

export const RELAYED_TEXT = "Messages travel through your relay. Nobody in this room can see your IP.";
export const OFFLINE_TEXT = "Not connected to your relay. Messages will not send or arrive until it is back.";
export const RELAYED_GROUP_TEXT =
  "This group is relayed. It can go direct only when every member is a trusted friend of every other member.";

export type ConnectionDetailsProps = {
  state: RouteState;
  offline?: boolean;
  peerName: string;
  encryption: "olm" | "mls";
  group?: boolean;
  pending?: boolean;
  relayFileLimitMb?: number;
  shortcut: string;
  onRequest?: () => void;
  onWithdraw?: () => void;
  onRevoke?: () => void;
};

function explanation(p: Required<Pick<ConnectionDetailsProps, "state" | "offline" | "peerName" | "group">>): string {
  if (p.offline) {
    return OFFLINE_TEXT;
  }
  switch (p.state) {
    case "direct":
      return `Connected straight to ${p.peerName}. They can see your IP, and you can see theirs.`;
    case "fellBack":
      return `The direct connection to ${p.peerName} dropped. You are still encrypted and your call continues. Files are limited to 50 MB until direct returns.`;
    case "relayed":
      return p.group ? RELAYED_GROUP_TEXT : RELAYED_TEXT;
    case "private":
      return RELAYED_TEXT;
  }
}

function Section({ title, children }: { title: string; children: string }) {
  return (
    <section className="connection-section">
      <h3 className="text-xs font-semibold text-text-secondary">{title}</h3>
      <p className="text-sm">{children}</p>
    </section>
  );
}

export function ConnectionDetails({
  state,
  offline = false,
  peerName,
  encryption,
  group = false,
  pending = false,
  relayFileLimitMb = RELAY_FILE_MAX_MB,
  shortcut,
  onRequest,
  onWithdraw,
  onRevoke,
}: ConnectionDetailsProps) {
  const linked = state === "direct" || state === "fellBack";
  const strip: RouteState = offline ? (state === "private" ? "private" : "relayed") : state;
  const heading = offline ? offlineLabel : routeLabels[state];
  const colour = offline ? "text-text-secondary" : routeColourClass(state);
  const seesIp = linked ? (group ? "Every member's devices. Nobody else." : `${peerName}'s devices. Nobody else.`) : "Nobody. The relay hides it.";
  // Files go through the relay on a direct link too.
  const files = state === "fellBack" ? "Up to 50 MB until direct returns." : `Up to ${relayFileLimitMb} MB through your relay.`;

  let action = null;
  if (pending && !linked) {
    action = (
      <div className="connection-action">
        <p className="text-sm">{`Waiting for ${peerName} to accept. Nothing has been shared yet.`}</p>
        {onWithdraw !== undefined && (
          <Button variant="secondary" onClick={onWithdraw}>
            Withdraw request
          </Button>
        )}
      </div>
    );
  } else if (linked && onRevoke !== undefined) {
    action = (
      <div className="connection-action">
        <Button variant="dangerOutline" onClick={onRevoke}>
          Revoke Trusted Friend
        </Button>
        <p className="text-xs text-text-secondary">{`This conversation goes back to relayed now. ${peerName} stops getting your address, but keeps the last one they saw.`}</p>
      </div>
    );
  } else if (state === "relayed" && !group && !offline && onRequest !== undefined) {
    action = (
      <div className="connection-action">
        <Button variant="secondary" onClick={onRequest}>
          Request Trusted Friend
        </Button>
      </div>
    );
  }

  return (
    <div className="connection-details">
      <div className={classes("connection-head", colour)}>
        <RouteStrip state={strip} />
        <h2 className="text-sm font-semibold">{heading}</h2>
        <span className="connection-key">
          <KeyCap>{shortcut}</KeyCap>
        </span>
      </div>
      <p className="text-sm">{explanation({ state, offline, peerName, group })}</p>
      {state === "direct" && <p className="text-sm">Messages still pass through your relay.</p>}
      <Separator />
      <Section title="Who can see your IP">{seesIp}</Section>
      <Section title="Encryption">{encryptionModeText(encryption)}</Section>
      <Section title="Files">{files}</Section>
      {action !== null && (
        <>
          <Separator />
          {action}
        </>
      )}
    </div>
  );
}

export type ConsentDialogProps = {
  peer: string;
  mode?: "asking" | "answering";
  sending?: boolean;
  onStay: () => void;
  onShare: () => void;
};

// The two route drawings of the dialog's cards: the ends with a padlock
// between them (today) and the ends joined straight (if both agree).
function RouteDrawing({ direct }: { direct: boolean }) {
  return <RouteStrip state={direct ? "direct" : "relayed"} />;
}

function Card({ title, direct, peer, lines }: { title: string; direct: boolean; peer: string; lines: string[] }) {
  return (
    <section className={classes("consent-card", direct && "text-direct")}>
      <h3 className="text-xs font-semibold text-text-secondary">{title}</h3>
      <div className="consent-route text-xs text-text-primary">
        <span>You</span>
        <RouteDrawing direct={direct} />
        <span>{peer}</span>
      </div>
      <ul className="text-sm text-text-primary">
        {lines.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
    </section>
  );
}

// ConsentDialog asks before the user's IP address is shared. Its box
// starts unticked at every opening, and focus starts on "Stay relayed" so
// that a stray Enter keeps the address to the user.
export function ConsentDialog({ peer, mode = "asking", sending = false, onStay, onShare }: ConsentDialogProps) {
  const headingId = useElementId("consent-heading-");
  const [understood, setUnderstood] = useState(false);
  const stayRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    // The dialog focuses its first control as it opens; this runs after it.
    const frame = requestAnimationFrame(() => stayRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);
  const heading = mode === "asking" ? `Connect directly with ${peer}?` : `${peer} wants to connect directly`;
  return (
    <ModalDialog labelledBy={headingId} onClose={onStay}>
      <div className="consent-dialog">
        <h2 id={headingId} className="text-lg font-semibold">
          {heading}
        </h2>
        <div className="consent-cards">
          <Card title="Today" direct={false} peer={peer} lines={[`${peer} cannot see your IP address`]} />
          <Card title="If you both agree" direct peer={peer} lines={[`Every device ${peer} uses sees your IP address`]} />
        </div>
        <p className="text-sm">{`Your IP address is shared with every device ${peer} uses, and kept up to date for as long as you stay connected this way.`}</p>
        <p className="text-sm">
          {`You can stop at any time. ${peer} will keep the last address they saw. `}
          <span className="font-semibold">That cannot be undone.</span>
        </p>
        <p className="text-xs text-text-secondary">Nobody else sees your IP. Servers always stay relayed.</p>
        <label className="consent-check text-sm">
          <input type="checkbox" checked={understood} onChange={(event) => setUnderstood(event.target.checked)} />
          <span>{`I understand ${peer}'s devices will see my IP address`}</span>
        </label>
        <div className="consent-buttons">
          <Button ref={stayRef} variant="secondary" size="lg" onClick={onStay}>
            Stay relayed
          </Button>
          <Button variant="primary" size="lg" disabled={!understood || sending} onClick={onShare}>
            {`Share my IP with ${peer}`}
          </Button>
        </div>
      </div>
    </ModalDialog>
  );
}
