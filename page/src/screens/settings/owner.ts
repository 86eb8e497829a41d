// Whether the relay takes the active identity as its owner. No page record
// carries that mark, so the only way to know is to ask the relay for what
// only its owner may read: an answer means owner, the relay's refusal of a
// non-owner means not owner. The answer is kept per identity for as long as
// the page is loaded; a failure that says nothing about ownership (the relay
// unreachable, say) is forgotten, so the next opening of settings asks again.
import { useEffect } from "react";
import { commands, type Facade } from "../../client/commands";
import { makeStore, type PageStore } from "../../client/runtime";

export type OwnerAnswer = "owner" | "notOwner";

export type OwnerStoreState = {
  // known holds the kept answers by identity.
  known: Record<string, OwnerAnswer>;
  // asking holds the identities whose question is on its way.
  asking: Record<string, true>;
};

export type OwnerCheck = {
  store: PageStore<OwnerStoreState>;
  // check asks for `identity` unless its answer is kept or on its way.
  check(identity: string): Promise<void>;
  // isOwner answers the kept answer of `identity`; unknown counts as not.
  isOwner(identity: string): boolean;
};

export function createOwnerCheck(commands: Pick<Facade, "adminStats">): OwnerCheck {
  const store = makeStore<OwnerStoreState>(() => ({ known: {}, asking: {} }));

  const settle = (identity: string, answer: OwnerAnswer | null) => {
    store.setState((s) => {
      const asking = { ...s.asking };
      delete asking[identity];
      return answer === null ? { asking } : { asking, known: { ...s.known, [identity]: answer } };
    });
  };

  const check = async (identity: string): Promise<void> => {
    const { known, asking } = store.getState();
    if (identity === "" || known[identity] !== undefined || asking[identity] !== undefined) {
      return;
    }
    store.setState((s) => ({ asking: { ...s.asking, [identity]: true } }));
    const answer = await commands.adminStats();
    if (answer.status === "ok") {
      settle(identity, "owner");
    } else if (answer.error.kind === "relay_seat_limit") {
      settle(identity, "notOwner");
    } else {
      settle(identity, null);
    }
  };

  return { store, check, isOwner: (identity) => store.getState().known[identity] === "owner" };
}

// One check per loaded page: its stores are made once per load, so keying
// by them keeps the answers of one page load (and of one test) apart from
// the next.
const checks = new WeakMap<object, OwnerCheck>();

// ownerCheckOf answers the owner check that belongs to `page`.
export function ownerCheckOf(page: object, facade: Pick<Facade, "adminStats"> = commands): OwnerCheck {
  let found = checks.get(page);
  if (found === undefined) {
    found = createOwnerCheck(facade);
    checks.set(page, found);
  }
  return found;
}

// useRelayOwner answers whether `identity` is the relay's owner, asking once
// when the settings screen first opens for it. Until the answer it is not.
export function useRelayOwner(page: object, identity: string): boolean {
  const check = ownerCheckOf(page);
  const owner = check.store((s) => s.known[identity] === "owner");
  useEffect(() => {
    void check.check(identity);
  }, [check, identity]);
  return owner;
}
