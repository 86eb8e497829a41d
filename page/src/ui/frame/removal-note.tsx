// RemovalNote says why this identity is out of a server or group: the
// headline (who removed it, or that it was banned) and what that means for
// coming back.
export function RemovalNote({ removal }: { removal: { headline: string; note: string } }) {
  return (
    <div role="status" className="flex flex-col gap-2">
      <p className="m-0 text-sm font-semibold text-text-primary">{removal.headline}</p>
      <p className="m-0 text-sm text-text-secondary">{removal.note}</p>
    </div>
  );
}
