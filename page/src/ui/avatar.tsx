import { classes } from "./tokens";

export interface AvatarProps {
  name: string;
  src?: string | null;
  size: number;
  own?: boolean;
  labelled?: boolean;
}

// avatarLetter answers the first UTF-16 unit of the name in upper case.
export function avatarLetter(name: string): string {
  return name.charAt(0).toUpperCase();
}

// avatarLetterSize answers the letter's size in pixels for an avatar of
// `size` pixels: 46% of it, never under 10.
export function avatarLetterSize(size: number): number {
  return Math.max(10, Math.round(size * 0.46));
}

// Avatar draws a picture, or the name's first letter, in a rounded square
// of `size` pixels. `labelled` makes it an image named `name`; otherwise
// the name is given next to it and the avatar is hidden from assistive
// technology.
export function Avatar({ name, src, size, own = false, labelled = false }: AvatarProps) {
  const a11y = labelled ? { role: "img", "aria-label": name } : { "aria-hidden": true };
  return (
    <span
      {...a11y}
      className={classes(
        "ui-avatar",
        size >= 20 ? "rounded-md" : "rounded-sm",
        src ? undefined : own ? "bg-orvane-700" : "bg-surface-hover",
      )}
      style={{ width: size, height: size, fontSize: src ? undefined : avatarLetterSize(size) }}
    >
      {src ? <img src={src} alt="" draggable={false} /> : avatarLetter(name)}
    </span>
  );
}
