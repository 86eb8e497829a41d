// Status lines that report the user's last action in a section. Each
// action a section starts takes the next number; a status line keeps the
// number of the action it reports and shows only while that is still the
// latest, so "Password changed." does not stand beside a later picture
// error as if it were news.
import { useCallback, useRef, useState } from "react";

export type Acts = { latest: number; act(): number };

// useActs counts a section's actions; act() starts one and answers its number.
export function useActs(): Acts {
  const counter = useRef(0);
  const [latest, setLatest] = useState(0);
  const act = useCallback(() => {
    counter.current += 1;
    setLatest(counter.current);
    return counter.current;
  }, []);
  return { latest, act };
}

// Told is a status text and the number of the action it reports.
export type Told = { text: string; at: number };

// shown is the text while its action is the latest, else null.
export const shown = (told: Told | null, acts: Pick<Acts, "latest">): string | null =>
  told !== null && told.at === acts.latest ? told.text : null;
