// The language of the page: chosen once at load, from storage or the browser's preferences.
import { createContext, useContext, type ReactNode } from 'react';
import { LANGS, TEXTS, type Lang, type Texts } from './texts';

export const LANG_KEY = 'lang';

export function isLang(value: unknown): value is Lang {
  return typeof value === 'string' && (LANGS as readonly string[]).includes(value);
}

/** The stored code when it is a known one, else the first known browser language, else en. */
export function chooseLang(stored: string | null, browserLanguages: readonly string[]): Lang {
  if (isLang(stored)) return stored;
  for (const language of browserLanguages) {
    const code = language.slice(0, 2);
    if (isLang(code)) return code;
  }
  return 'en';
}

/** The stored `lang` value, empty when absent or unreadable. */
export function storedLang(): string {
  try {
    return localStorage.getItem(LANG_KEY) ?? '';
  } catch {
    return '';
  }
}

/** Stores a language choice (empty: the system language) and reloads the page. */
export function changeLang(choice: string, reload: () => void = () => location.reload()): void {
  try {
    if (choice) localStorage.setItem(LANG_KEY, choice);
    else localStorage.removeItem(LANG_KEY);
  } catch {
    // Storage refused: the page reloads in the language it had.
  }
  reload();
}

interface LangContextValue {
  lang: Lang;
  t: Texts;
}

const LangContext = createContext<LangContextValue>({ lang: 'en', t: TEXTS.en });

export function LangProvider({ lang, children }: { lang: Lang; children: ReactNode }) {
  return <LangContext.Provider value={{ lang, t: TEXTS[lang] }}>{children}</LangContext.Provider>;
}

/** The chosen language and its text table. */
export function useLang(): LangContextValue {
  return useContext(LangContext);
}
