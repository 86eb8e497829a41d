// The dialog that changes the text of one's own message.
import { useState, type FormEvent } from "react";
import { MESSAGE_TEXT_MAX_BYTES, MESSAGE_TEXT_MAX_WORDS, utf8Length } from "../../stores/limits";
import { Button } from "../../ui/button";
import * as icons from "../../ui/icons";
import { useElementId } from "../../ui/ids";
import { ModalDialog } from "../../ui/modal-dialog";
import { canSaveEdit } from "./items";
import "./room.css";

export type EditDialogProps = {
  current: string;
  onCancel: () => void;
  onSave: (text: string) => void;
};

export function EditDialog({ current, onCancel, onSave }: EditDialogProps) {
  const headingId = useElementId("edit-heading-");
  const fieldId = useElementId("edit-text-");
  const [text, setText] = useState(current);
  const hintId = useElementId("edit-too-long-");
  // Checked here, as the composer does, so a text too long is never sent
  // and never lost with the dialog.
  const tooLong = utf8Length(text.trim()) > MESSAGE_TEXT_MAX_BYTES;
  const enabled = canSaveEdit(text, current) && !tooLong;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (enabled) {
      onSave(text.trim());
    }
  };
  return (
    <ModalDialog labelledBy={headingId} onClose={onCancel}>
      <form className="room-edit" onSubmit={submit}>
        <h2 id={headingId} className="text-lg font-medium text-text-primary">
          Edit message
        </h2>
        <div className="ui-field">
          <label htmlFor={fieldId} className="text-xs text-text-secondary">
            Message text
          </label>
          <textarea
            id={fieldId}
            className="ui-control"
            rows={4}
            value={text}
            aria-invalid={tooLong ? true : undefined}
            aria-describedby={tooLong ? hintId : undefined}
            onChange={(event) => setText(event.target.value)}
          />
          {tooLong && (
            <p id={hintId} role="status" className="flex items-center gap-2 text-sm text-text-secondary">
              <icons.CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
              {`This text is longer than ${MESSAGE_TEXT_MAX_WORDS}, so the edit cannot be saved. Shorten it.`}
            </p>
          )}
        </div>
        <div className="flex justify-end gap-2">
          <Button type="button" variant="secondary" size="lg" onClick={onCancel}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" size="lg" disabled={!enabled}>
            Save edit
          </Button>
        </div>
      </form>
    </ModalDialog>
  );
}
