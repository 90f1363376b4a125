// Page load: choose the language, tell the backend, mount the page.
import { createRoot } from 'react-dom/client';
import { invoke } from './bridge';
import { chooseLang, LangProvider, storedLang } from './i18n/lang';
import './index.css';
import { MainPage } from './shell/MainPage';
import { ThemeProvider } from './theme';

const lang = chooseLang(storedLang() || null, navigator.languages ?? [navigator.language]);
document.documentElement.lang = lang;
invoke('set_lang', { lang }).catch(() => {
  // The backend keeps its language until the next load.
});

createRoot(document.getElementById('root')!).render(
  <LangProvider lang={lang}>
    <ThemeProvider>
      <main data-ui-scroll-container="">
        <MainPage />
      </main>
    </ThemeProvider>
  </LangProvider>,
);
