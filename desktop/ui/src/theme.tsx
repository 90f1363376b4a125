// The colour theme: dark, light or the system's preference, toggled with the "d" key.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

export type Theme = 'dark' | 'light' | 'system';
export const THEME_KEY = 'theme';
const DEFAULT_THEME: Theme = 'system';

function isTheme(value: unknown): value is Theme {
  return value === 'dark' || value === 'light' || value === 'system';
}

function readStoredTheme(): Theme {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return isTheme(value) ? value : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

const darkQuery = () => window.matchMedia?.('(prefers-color-scheme: dark)');

function systemPrefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

export function resolveTheme(theme: Theme): 'dark' | 'light' {
  if (theme === 'system') return systemPrefersDark() ? 'dark' : 'light';
  return theme;
}

/** Sets the resolved theme's class on the document element with every transition held off. */
function applyTheme(theme: Theme): 'dark' | 'light' {
  const resolved = resolveTheme(theme);
  const root = document.documentElement;
  const freeze = document.createElement('style');
  freeze.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(freeze);
  root.classList.remove('light', 'dark');
  root.classList.add(resolved);
  // Recompute the style with transitions off, then let two frames pass before allowing them.
  void window.getComputedStyle(document.body).opacity;
  requestAnimationFrame(() => requestAnimationFrame(() => freeze.remove()));
  return resolved;
}

/** Whether a key press comes from a place where it types text. */
function typesText(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

interface ThemeContextValue {
  theme: Theme;
  resolved: 'dark' | 'light';
}

const ThemeContext = createContext<ThemeContextValue>({ theme: DEFAULT_THEME, resolved: 'light' });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(readStoredTheme);
  const [resolved, setResolved] = useState<'dark' | 'light'>(() => resolveTheme(theme));

  useEffect(() => {
    setResolved(applyTheme(theme));
    if (theme !== 'system') return;
    const query = darkQuery();
    if (!query) return;
    const onChange = () => setResolved(applyTheme('system'));
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [theme]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'd' && e.key !== 'D') return;
      if (e.repeat || e.metaKey || e.ctrlKey || e.altKey || typesText(e.target)) return;
      setTheme((current) => {
        const shown = current === 'system' ? resolveTheme('system') : current;
        const next: Theme = shown === 'dark' ? 'light' : 'dark';
        try {
          localStorage.setItem(THEME_KEY, next);
        } catch {
          // Not remembered.
        }
        return next;
      });
    };
    const onStorage = (e: StorageEvent) => {
      if (e.key !== THEME_KEY) return;
      setTheme(isTheme(e.newValue) ? e.newValue : DEFAULT_THEME);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  return <ThemeContext.Provider value={{ theme, resolved }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
