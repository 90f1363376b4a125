// A poll that runs while the page is seen.
//
// With its window closed to the tray (or minimised, or on another desktop) the page is hidden:
// nothing it would draw is seen, and what the program shows by itself there (the tray's tooltip,
// notifications) comes from the backend, not from the page. So a hidden page does not poll; it
// polls at once when it is seen again, and from then on at its period.
import { useEffect } from 'react';

/**
 * Calls `poll` once at mount and every `periodMs` while the page is visible; pauses while
 * `document.hidden` and polls at once when the page becomes visible again.
 */
export function useVisiblePoll(poll: () => void, periodMs: number): void {
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    const stop = () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    };
    const start = () => {
      if (timer === undefined) timer = setInterval(poll, periodMs);
    };
    const onVisibility = () => {
      if (document.hidden) {
        stop();
      } else if (timer === undefined) {
        poll();
        start();
      }
    };
    // The first answer is fetched even by a page that loads hidden, so that it is drawn when the
    // window opens.
    poll();
    if (!document.hidden) start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      stop();
    };
  }, [poll, periodMs]);
}
