import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { LangProvider } from '../src/i18n/lang';
import type { Lang } from '../src/i18n/texts';
import type { Run } from '../src/types';
import { makeFixture, type Fixture } from './fixtures';
import { createBridgeDouble, type BridgeDouble } from './double/bridge';

export const NOW = 1_760_000_000;

export function renderIn(ui: ReactElement, lang: Lang = 'en') {
  const result = render(<LangProvider lang={lang}>{ui}</LangProvider>);
  return { ...result, rerender: (next: ReactElement) => result.rerender(<LangProvider lang={lang}>{next}</LangProvider>) };
}

/** A backend stand-in installed as the page's bridge, and a `run` that goes through it. */
export function backend(change?: (fixture: Fixture) => void): { double: BridgeDouble; run: Run; fixture: Fixture } {
  const fixture = makeFixture(NOW);
  change?.(fixture);
  const double = createBridgeDouble(fixture, () => NOW);
  window.__OMBRIK_BRIDGE__ = double;
  const run = (async (command: string, args: Record<string, unknown> = {}) => {
    try {
      return await double.invoke(command, args);
    } catch {
      return undefined;
    }
  }) as Run;
  return { double, run, fixture };
}

/** The arguments of every recorded call of `command`. */
export function argsOf(double: BridgeDouble, command: string): Record<string, unknown>[] {
  return double.calls.filter((c) => c.command === command).map((c) => c.args);
}

export function commands(double: BridgeDouble): string[] {
  return double.calls.map((c) => c.command);
}

/**
 * Shows or hides the page as WebKit does when its window is closed to the tray or opened again:
 * `document.hidden` and `visibilityState` change, then `visibilitychange` is fired.
 */
export function setPageHidden(hidden: boolean): void {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}

/** Back to jsdom's own (visible) page. */
export function resetPageVisibility(): void {
  delete (document as { hidden?: boolean }).hidden;
  delete (document as { visibilityState?: string }).visibilityState;
}
