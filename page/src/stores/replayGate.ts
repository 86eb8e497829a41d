// The replay gate: while a full refresh is in flight, the changes that
// events and actions make are remembered and made again once the refresh's
// answers have landed, so that answers older than an event cannot undo it.

// ReplayGate remembers the changes applied while it is open and runs them
// again when it lands.
export class ReplayGate {
  #open = false;
  #changes: (() => void)[] = [];

  begin(): void {
    // A refresh that overtook an earlier one keeps what that one
    // remembered: its answers may predate those changes too.
    this.#open = true;
  }

  apply(change: () => void): void {
    change();
    if (this.#open) {
      this.#changes.push(change);
    }
  }

  land(): void {
    const changes = this.#changes;
    this.#open = false;
    this.#changes = [];
    for (const change of changes) {
      change();
    }
  }

  drop(): void {
    this.#open = false;
    this.#changes = [];
  }
}
