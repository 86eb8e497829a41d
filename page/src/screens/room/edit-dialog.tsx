// The dialog that changes the text of one's own message.
import { useState, type FormEvent } from "react";
import { Button } from "../../ui/button";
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
  const enabled = canSaveEdit(text, current);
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
          <textarea id={fieldId} className="ui-control" rows={4} value={text} onChange={(event) => setText(event.target.value)} />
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
