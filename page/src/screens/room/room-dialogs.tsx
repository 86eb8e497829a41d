// The room view's dialogs: the Trusted Friend steps of a direct message and
// the confirmations of a message's edit, deletion and removal. They hold no
// state; the room view says which is open.
import type { Result } from "../../client/types";
import { maybeDelivered } from "../../stores/messages";
import { ConfirmDialog } from "../../ui/blocks";
import { ConsentDialog } from "../timeline/connection";
import { messageText } from "../timeline/text";
import { EditDialog } from "./edit-dialog";
import type { useMessageActions, useTrustSteps } from "./room-hooks";

// TrustDialogs shows the open Trusted Friend step, if any.
export function TrustDialogs({ peerName, steps }: { peerName: string; steps: ReturnType<typeof useTrustSteps> }) {
  const { trustStep } = steps;
  return (
    <>
      {trustStep?.kind === "consent" && (
        <ConsentDialog peer={peerName} mode={trustStep.mode} sending={steps.sending} onStay={steps.stay} onShare={() => void steps.share(trustStep.mode)} />
      )}
      {trustStep?.kind === "revoke" && (
        <ConfirmDialog
          tone="danger"
          title={`Stop connecting directly with ${peerName}?`}
          body={`This conversation goes back to relayed now. ${peerName} stops getting your address, but keeps the last one they saw.`}
          confirmLabel="Stop sharing my IP"
          onConfirm={() => void steps.revoke()}
          onCancel={steps.stay}
        />
      )}
    </>
  );
}

// MessageDialogs shows the open edit, deletion or removal of a message.
export function MessageDialogs({
  roomId,
  actions,
  handlePost,
}: {
  roomId: string;
  actions: ReturnType<typeof useMessageActions>;
  handlePost: (answer: Result<unknown>) => void;
}) {
  const { editing, setEditing, deleting, setDeleting, discarding, setDiscarding, messages } = actions;
  return (
    <>
      {editing !== null && (
        <EditDialog
          current={messageText(editing)}
          onCancel={() => setEditing(null)}
          onSave={(text) => {
            const target = editing;
            setEditing(null);
            void messages().edit(roomId, target.id, text).then(handlePost);
          }}
        />
      )}
      {deleting !== null && (
        <ConfirmDialog
          title="Delete this message?"
          body="It is deleted for everyone in this conversation."
          confirmLabel="Delete message"
          onConfirm={() => {
            const target = deleting;
            setDeleting(null);
            // A refused message others may hold is still the host's to end:
            // it deletes it for everyone and stops keeping it, in one step.
            const kept = target.delivery?.failed === true && maybeDelivered(target.delivery);
            void (kept ? messages().discard(roomId, target.id) : messages().remove(roomId, target.id)).then(handlePost);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
      {discarding !== null && !maybeDelivered(discarding.delivery) && (
        <ConfirmDialog
          title="Remove this message?"
          body="It was not sent, so nobody else has it. It is removed from this device only."
          confirmLabel="Remove message"
          onConfirm={() => {
            const target = discarding;
            setDiscarding(null);
            void messages().discard(roomId, target.id).then(handlePost);
          }}
          onCancel={() => setDiscarding(null)}
        />
      )}
      {discarding !== null && maybeDelivered(discarding.delivery) && (
        <ConfirmDialog
          title="Remove this message from this device?"
          body="It could not be deleted for everyone, so others may still have it. It is removed from this device only."
          confirmLabel="Remove from this device"
          onConfirm={() => {
            const target = discarding;
            setDiscarding(null);
            void messages().removeHere(roomId, target.id).then(handlePost);
          }}
          onCancel={() => setDiscarding(null)}
        />
      )}
    </>
  );
}
