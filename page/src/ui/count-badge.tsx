// countText answers what a count badge shows: the count, or "99+" over 99.
export function countText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

// CountBadge is the accent pill with a count, named by the true count and
// `label` ("100 unread messages") however it is shortened on screen.
export function CountBadge({ count, label }: { count: number; label: string }) {
  return (
    <span role="img" aria-label={`${count} ${label}`} className="ui-badge">
      {countText(count)}
    </span>
  );
}
