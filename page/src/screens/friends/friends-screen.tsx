// The friends screen: add a friend by username, answer and withdraw friend
// requests, and list the friends with their Trusted mark.
import { useState, type FormEvent } from "react";
import { errorText, recordText } from "../../client/errors";
import type { AppError, FriendDto, Result } from "../../client/types";
import type { GivenUp, Parted } from "../../stores/lists";
import { Button } from "../../ui/button";
import { DangerConfirmDialog, PageHeading, StatusLine } from "../../ui/blocks";
import { RoomHeader } from "../../ui/frame/header";
import { identitySentence, usePictures } from "../../ui/helpers";
import { RouteGlyph } from "../../ui/route";
import { CircleExclamationPoint } from "../../ui/icons";
import { TextField } from "../../ui/text-field";
import { useScreens } from "../context";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { ActionError, HomePane, PersonRow, Rows, Section } from "./parts";

export const READING_FRIENDS_TEXT = "Reading your friend list.";
export const NO_ONE_TEXT = "No one has that username.";
export const NO_FRIENDS_TEXT = "No friends yet. Add someone by their username to start a conversation.";
export const FETCHING_FRIENDS_TEXT =
  "Getting your friends and servers from your relay. This device was just signed in, so they take a moment to arrive.";

export const waitingNote = (name: string) => `Waiting for ${name} to accept. Nothing has been shared yet.`;

// partedText tells the user why someone left their friend list.
export function partedText({ username, how }: Pick<Parted, "username" | "how">): string {
  return how === "declined"
    ? `${username} declined your friend request.`
    : `You and ${username} are no longer friends. Your conversation with them has left your list.`;
}

// givenUpText tells the user of a friend step this device stopped sending:
// what did not happen, and what to do about it.
export function givenUpText({ username, step, undone }: Pick<GivenUp, "username" | "step" | "undone">): string {
  switch (step) {
    case "acceptance":
      return undone
        ? `Your acceptance of ${username}'s friend request could not be sent. Their request is waiting: accept it again.`
        : `Your acceptance may not have reached ${username}. If they do not answer your messages, remove them and send a new friend request.`;
    case "request":
      return undone
        ? `Your friend request to ${username} could not be sent. Send it again.`
        : `Your friend request may not have reached ${username}. To ask again, withdraw it and send a new one.`;
    case "removal":
      return `Your removal may not have reached ${username}: they may still list you as a friend.`;
  }
}

// knownRefusal words why a friend request to `wanted` cannot go, from what
// the page already holds, or is null when only the host can tell. Usernames
// compare without regard to ASCII case, as the relay's lookup does.
export function knownRefusal(wanted: string, own: string | null, friends: readonly FriendDto[]): string | null {
  const key = wanted.trim().toLowerCase();
  if (own !== null && own.toLowerCase() === key) {
    return "That is your own username. Enter the username of the person you want to add.";
  }
  const known = friends.find((f) => f.username.toLowerCase() === key);
  if (known?.state === "friends") {
    return `You and ${known.username} are already friends.`;
  }
  if (known?.state === "incomingPending") {
    return `${known.username} has already asked to be your friend. Accept the request under Requests for you.`;
  }
  return null;
}

// addErrorText words a failed friend request for the line under the field.
export function addErrorText(error: AppError): string {
  if (error.kind === "relay_not_found") {
    return NO_ONE_TEXT;
  }
  return errorText(error.kind, error.field ?? "username");
}

// IdentityLine says which identity is in use, right after an unlock or a
// switch on an account with more than one, until the user moves on.
export function IdentityLine() {
  const { page } = useScreens();
  const say = page.nav((s) => s.sayIdentity);
  const me = page.session.store((s) => (s.state === "unlocked" && !s.locking && s.identities.length > 1 ? s.me : null));
  if (!say || me === null) {
    return null;
  }
  return (
    <div className="px-4 pt-3">
      <StatusLine>{identitySentence(me)}</StatusLine>
    </div>
  );
}

export function FriendsScreen() {
  const { page } = useScreens();
  const loaded = page.lists.store((s) => s.loaded);
  const error = page.lists.store((s) => s.error);
  const [actionError, setActionError] = useState<string | null>(null);
  const refresh = () => void page.lists.store.getState().refresh();

  let body;
  if (loaded) {
    body = (
      <>
        {error?.kind === "relay_unreachable" && <ErrorBlock error={error} onRetry={refresh} />}
        {actionError !== null && <ActionError text={actionError} />}
        <PartedNotes />
        <GivenUpNotes />
        <FriendsPage onResult={setActionError} />
      </>
    );
  } else if (error !== null) {
    body = <ErrorBlock error={error} onRetry={refresh} />;
  } else {
    body = <ReadingNote text={READING_FRIENDS_TEXT} />;
  }
  return (
    <HomePane label="Friends">
      <RoomHeader crumbs={["Friends"]} />
      <IdentityLine />
      <div className="friends-body">{body}</div>
    </HomePane>
  );
}

// PartedNotes tells of each person who left the friend list from their
// side, until dismissed or friends again.
function PartedNotes() {
  const { page } = useScreens();
  const parted = page.lists.store((s) => s.parted);
  const friends = page.lists.store((s) => s.friends);
  const shown = parted.filter((p) => !friends.some((f) => f.identity === p.identity));
  return (
    <>
      {shown.map((p) => (
        <div key={p.identity} role="status" className="conversation-alert">
          <CircleExclamationPoint className="size-icon-row text-text-muted" aria-hidden />
          <span className="flex-1 text-sm text-text-primary">{partedText(p)}</span>
          <Button variant="quiet" size="sm" aria-label={`Dismiss the note about ${p.username}`} onClick={() => page.lists.store.getState().dismissParted(p.identity)}>
            Dismiss
          </Button>
        </div>
      ))}
    </>
  );
}

// GivenUpNotes tells of each friend step this device stopped sending, until
// dismissed.
function GivenUpNotes() {
  const { page } = useScreens();
  const givenUp = page.lists.store((s) => s.givenUp);
  return (
    <>
      {givenUp.map((g) => (
        <div key={g.identity} role="status" className="conversation-alert">
          <CircleExclamationPoint className="size-icon-row text-text-muted" aria-hidden />
          <span className="flex-1 text-sm text-text-primary">{givenUpText(g)}</span>
          <Button variant="quiet" size="sm" aria-label={`Dismiss the note about ${g.username}`} onClick={() => page.lists.store.getState().dismissGivenUp(g.identity)}>
            Dismiss
          </Button>
        </div>
      ))}
    </>
  );
}

function FriendsPage({ onResult }: { onResult: (text: string | null) => void }) {
  const { page } = useScreens();
  const friends = page.lists.store((s) => s.friends);
  const fetching = page.session.store((s) => s.fetching);
  const peers = page.trust((s) => s.peers);
  const pictures = usePictures(
    page,
    friends.map((f) => f.identity),
  );
  const [removing, setRemoving] = useState<FriendDto | null>(null);
  const lists = () => page.lists.store.getState();

  // settle puts an action's outcome in the action line: its text on a
  // failure, nothing once one succeeds.
  const settle = async (run: Promise<Result<unknown>>) => {
    const answer = await run;
    onResult(answer.status === "error" ? recordText(answer.error) : null);
  };

  const incoming = friends.filter((f) => f.state === "incomingPending");
  const outgoing = friends.filter((f) => f.state === "outgoingPending");
  const mutual = friends.filter((f) => f.state === "friends");
  const avatar = (f: FriendDto) => pictures[f.identity] ?? null;

  return (
    <div className="friends-page">
      <PageHeading title="Friends" />
      <AddForm />
      {incoming.length > 0 && (
        <Section title="Requests for you" count={incoming.length}>
          <Rows>
            {incoming.map((f) => (
              <PersonRow key={f.identity} name={f.username} avatar={avatar(f)}>
                <Button variant="quiet" size="sm" aria-label={`Decline ${f.username}`} onClick={() => void settle(lists().removeFriend(f.identity))}>
                  Decline
                </Button>
                <Button
                  variant="secondary"
                  size="sm"
                  aria-label={`Accept ${f.username}`}
                  onClick={() => void settle(lists().acceptFriendRequest(f.identity))}
                >
                  Accept
                </Button>
              </PersonRow>
            ))}
          </Rows>
        </Section>
      )}
      {outgoing.length > 0 && (
        <Section title="Waiting for them" count={outgoing.length}>
          <Rows>
            {outgoing.map((f) => (
              <PersonRow key={f.identity} name={f.username} avatar={avatar(f)} note={waitingNote(f.username)}>
                <Button
                  variant="quiet"
                  size="sm"
                  aria-label={`Cancel request to ${f.username}`}
                  onClick={() => void settle(lists().removeFriend(f.identity))}
                >
                  Cancel request
                </Button>
              </PersonRow>
            ))}
          </Rows>
        </Section>
      )}
      {mutual.length === 0 ? (
        fetching ? (
          <StatusLine>{FETCHING_FRIENDS_TEXT}</StatusLine>
        ) : (
          <p className="text-sm text-text-secondary">{NO_FRIENDS_TEXT}</p>
        )
      ) : (
        <Section title="Friends" count={mutual.length}>
          <Rows>
            {mutual.map((f) => (
              <PersonRow
                key={f.identity}
                name={f.username}
                avatar={avatar(f)}
                note={
                  peers[f.identity] === "mutual" ? (
                    <span className="friends-note">
                      <RouteGlyph kind="direct" size={12} />
                      Trusted
                    </span>
                  ) : undefined
                }
              >
                <Button variant="quiet" size="sm" aria-label={`Remove ${f.username}`} onClick={() => setRemoving(f)}>
                  Remove
                </Button>
              </PersonRow>
            ))}
          </Rows>
        </Section>
      )}
      {removing !== null && (
        <DangerConfirmDialog
          title={`Remove ${removing.username} as a friend?`}
          body={`${removing.username} is removed from your friends. You can send a new request later.`}
          confirmLabel={`Remove ${removing.username}`}
          onConfirm={() => {
            const identity = removing.identity;
            setRemoving(null);
            void settle(lists().removeFriend(identity));
          }}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}

// AddForm sends a friend request. The typed name stays in the field until
// the request succeeds, so a refusal said under it can be fixed in place.
function AddForm() {
  const { page } = useScreens();
  const [username, setUsername] = useState("");
  const [addError, setAddError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const wanted = username.trim();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (wanted === "" || sending) {
      return;
    }
    const refusal = knownRefusal(wanted, page.session.store.getState().me?.username ?? null, page.lists.store.getState().friends);
    if (refusal !== null) {
      setAddError(refusal);
      return;
    }
    setAddError(null);
    setSending(true);
    const answer = await page.lists.store.getState().sendFriendRequest(wanted);
    setSending(false);
    if (answer.status === "error") {
      setAddError(addErrorText(answer.error));
    } else {
      setUsername("");
    }
  };

  return (
    <form className="friends-add" onSubmit={(event) => void submit(event)}>
      <TextField
        label="Username"
        value={username}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        error={addError ?? undefined}
        onChange={(event) => setUsername(event.target.value)}
      />
      <Button type="submit" variant="primary" disabled={wanted === "" || sending}>
        Send friend request
      </Button>
    </form>
  );
}
