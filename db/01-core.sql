/*
  Installation database, script 1 of 4: objects shared by every service.

  Settings table, event log with its alarm rows, users, system objects and
  their statuses, map drawings of areas, the log and language procedures.

  Flags are SMALLINT holding 1 (true) or 0 (false): the services compare
  them with "= 1", which a BOOLEAN column refuses.
  Dialect 3, database character set WIN1257. Run the scripts in name order
  (see README.md).
*/

/* ---- Generators ------------------------------------------------------- */

/* LOG.ID; read with increment 0 it gives the highest id handed out. */
CREATE SEQUENCE GEN_LOG_ID;

/* Ids of system objects created by a service itself (stations created at
   a desktop client's first login, for example). The ids up to 255 are the
   services' own objects in the core's list (a service object's id is its
   service number: 0 core, 3 synchronization, 4 alarm panel, 8 panic alarm,
   9 1-Wire), so the first id handed out lies above them. */
CREATE SEQUENCE GEN_SYS_OBJECTS_ID START WITH 256;

/* ---- Settings --------------------------------------------------------- */

/* One row per setting, keyed by component (a service's number) and name.
   A row holds one kind of value; every write replaces all VAL_* columns
   except VAL_TS, which keeps the time the row was created. */
CREATE TABLE SYS_PROPERTIES (
  COMPONENT  SMALLINT      NOT NULL,
  VAR        VARCHAR(64)   NOT NULL,
  VAL_STR    VARCHAR(1024),
  VAL_DATE   TIMESTAMP,
  VAL_BLOB   BLOB SUB_TYPE 0 SEGMENT SIZE 4096,
  VAL_BOOL   INTEGER,
  VAL_INT    INTEGER,
  VAL_TS     TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_SYS_PROPERTIES PRIMARY KEY (COMPONENT, VAR),
  CONSTRAINT CHK_SYS_PROPERTIES_COMPONENT CHECK (COMPONENT BETWEEN 0 AND 255)
);

/* ---- Users ------------------------------------------------------------ */

/* Operators and desktop-client users. A panic-alarm desktop client in
   dynamic mode logs in with a valid user's employee number. */
CREATE TABLE USERS (
  ID               BIGINT       NOT NULL,
  EMPLOYEE_NUMBER  VARCHAR(32),
  FULLNAME         VARCHAR(100) NOT NULL,
  DEPARTMENT_ID    INTEGER,
  VALID            SMALLINT     DEFAULT 1 NOT NULL,
  CONSTRAINT PK_USERS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERS_EMPLOYEE_NUMBER ON USERS (EMPLOYEE_NUMBER);

/* ---- System objects --------------------------------------------------- */

/* The general part of every system object a service stores in its own
   view: the views join this table with the kind's own table. */
CREATE TABLE SYS_OBJECTS (
  ID                INTEGER      NOT NULL,
  OWNER_SERVICE_ID  SMALLINT     NOT NULL,
  TYPE_NAME         VARCHAR(32)  NOT NULL,
  NAME              VARCHAR(100) NOT NULL,
  ENABLED           SMALLINT     DEFAULT 1 NOT NULL,
  DESCRIPTION       VARCHAR(255),
  CONSTRAINT PK_SYS_OBJECTS PRIMARY KEY (ID)
);

/* The last status section a service stored for an object. No foreign key:
   a service also stores the status of an object whose row it does not
   hold. */
CREATE TABLE SYS_OBJECT_STATUSES (
  OBJECT_ID    INTEGER   NOT NULL,
  STATUS       BLOB SUB_TYPE 0 SEGMENT SIZE 4096,
  CHANGE_TIME  TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
  CONSTRAINT PK_SYS_OBJECT_STATUSES PRIMARY KEY (OBJECT_ID)
);

/* Map drawing of an area; DRAWING_VERSION grows with every new drawing. */
CREATE TABLE SYS_AREAS (
  OBJECT_ID        INTEGER      NOT NULL,
  NAME             VARCHAR(100),
  DRAWING_DATA     BLOB SUB_TYPE 0 SEGMENT SIZE 16384,
  DRAWING_VERSION  INTEGER      DEFAULT 0 NOT NULL,
  CONSTRAINT PK_SYS_AREAS PRIMARY KEY (OBJECT_ID)
);

/* ---- Event log -------------------------------------------------------- */

CREATE TABLE LOG (
  ID                BIGINT    NOT NULL,
  COMPONENT_ID      SMALLINT  NOT NULL,
  USER_ID           BIGINT,
  TARGET_USER_ID    BIGINT,
  LOG_TIME          TIMESTAMP NOT NULL,
  PRIORITY          SMALLINT,
  EVENT_CODE        INTEGER   NOT NULL,
  OBJECT_ID         INTEGER,
  PARENT_OBJECT_ID  INTEGER,
  PARAM1            VARCHAR(200),
  PARAM2            VARCHAR(200),
  PARAM3            VARCHAR(200),
  PARAM4            VARCHAR(200),
  PARAM5            VARCHAR(200),
  CONSTRAINT PK_LOG PRIMARY KEY (ID)
);
CREATE INDEX IDX_LOG_EVENT_CODE ON LOG (EVENT_CODE);

/* Event codes whose rows need an operator's acceptance. */
CREATE TABLE ALARM_EVENT_CODES (
  EVENT_CODE  INTEGER NOT NULL,
  CONSTRAINT PK_ALARM_EVENT_CODES PRIMARY KEY (EVENT_CODE)
);

/* One row per alarm row of LOG; ACCEPT_USER_ID is set when an operator
   accepts the alarm. */
CREATE TABLE ALARMS (
  EVENT_ID        BIGINT NOT NULL,
  ACCEPT_USER_ID  BIGINT,
  ACCEPT_TIME     TIMESTAMP,
  CONSTRAINT PK_ALARMS PRIMARY KEY (EVENT_ID),
  CONSTRAINT FK_ALARMS_LOG FOREIGN KEY (EVENT_ID) REFERENCES LOG (ID) ON DELETE CASCADE
);

SET TERM ^ ;

CREATE TRIGGER LOG_BI FOR LOG ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN
    NEW.ID = NEXT VALUE FOR GEN_LOG_ID;
  IF (NEW.LOG_TIME IS NULL) THEN
    NEW.LOG_TIME = CURRENT_TIMESTAMP;
END^

CREATE TRIGGER ALARMS_BU FOR ALARMS ACTIVE BEFORE UPDATE POSITION 0
AS
BEGIN
  IF (NEW.ACCEPT_USER_ID IS NOT NULL AND OLD.ACCEPT_USER_ID IS NULL
      AND NEW.ACCEPT_TIME IS NULL) THEN
    NEW.ACCEPT_TIME = CURRENT_TIMESTAMP;
END^

/* Writes one event-log row and returns its id. Texts longer than the
   column are cut to 200 characters instead of losing the row; an empty
   log time means now. A row whose event code needs acceptance also gets
   its ALARMS row when IP_ALARMS is 1. */
CREATE PROCEDURE PR_LOG_EVENT (
  IP_COMPONENT_ID      SMALLINT,
  IP_USER_ID           BIGINT,
  IP_TARGET_USER_ID    BIGINT,
  IP_LOG_TIME          TIMESTAMP,
  IP_PRIORITY          SMALLINT,
  IP_EVENT_CODE        INTEGER,
  IP_OBJECT_ID         INTEGER,
  IP_PARENT_OBJECT_ID  INTEGER,
  IP_PARAM1            VARCHAR(4000),
  IP_PARAM2            VARCHAR(4000),
  IP_PARAM3            VARCHAR(4000),
  IP_PARAM4            VARCHAR(4000),
  IP_PARAM5            VARCHAR(4000),
  IP_ALARMS            SMALLINT)
RETURNS (
  OUT_EVENT_ID BIGINT)
AS
BEGIN
  INSERT INTO LOG (COMPONENT_ID, USER_ID, TARGET_USER_ID, LOG_TIME, PRIORITY,
                   EVENT_CODE, OBJECT_ID, PARENT_OBJECT_ID,
                   PARAM1, PARAM2, PARAM3, PARAM4, PARAM5)
  VALUES (:IP_COMPONENT_ID, :IP_USER_ID, :IP_TARGET_USER_ID,
          COALESCE(:IP_LOG_TIME, CURRENT_TIMESTAMP), :IP_PRIORITY,
          :IP_EVENT_CODE, :IP_OBJECT_ID, :IP_PARENT_OBJECT_ID,
          LEFT(:IP_PARAM1, 200), LEFT(:IP_PARAM2, 200), LEFT(:IP_PARAM3, 200),
          LEFT(:IP_PARAM4, 200), LEFT(:IP_PARAM5, 200))
  RETURNING ID INTO :OUT_EVENT_ID;

  IF (IP_ALARMS = 1 AND EXISTS (SELECT 1 FROM ALARM_EVENT_CODES
                                WHERE EVENT_CODE = :IP_EVENT_CODE)) THEN
    INSERT INTO ALARMS (EVENT_ID) VALUES (:OUT_EVENT_ID);
END^

/* Sets the language of the session's texts (the context variable LANGUAGE
   of namespace USER_SESSION, read by the database's own procedures). */
CREATE PROCEDURE PR_LOAD_LANGUAGE (
  IP_LANGUAGE VARCHAR(8))
AS
DECLARE VARIABLE WAS_SET INTEGER;
BEGIN
  WAS_SET = RDB$SET_CONTEXT('USER_SESSION', 'LANGUAGE',
                            LOWER(TRIM(COALESCE(:IP_LANGUAGE, ''))));
END^

SET TERM ; ^

/* ---- Data a service needs to start ------------------------------------ */

/* The schema version each service is built for: panic alarm (8), 1-Wire
   (9), synchronization (3). */
INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_DATE) VALUES (8, 'Database version', '2017-02-11');
INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_DATE) VALUES (9, 'Database version', '2025-06-22');
INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_DATE) VALUES (3, 'Database version', '2023-11-11');

/* The panic alarm row needs acceptance. */
INSERT INTO ALARM_EVENT_CODES (EVENT_CODE) VALUES (9700);

COMMIT;
